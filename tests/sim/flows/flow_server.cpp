/*
 * Runs an HTTP server as coroutines on one io_context, driven by a single thread. The accept loop
 * starts a serve coroutine for each connection, which handles requests one after another until the
 * client or a reply ends the connection. The test's thread and the server's thread share the
 * recorded requests and the two replies through the mutex, and the condition variable wakes
 * wait_for_requests after a recording. The destructor stops the io_context before the join, since
 * the waiting accept would otherwise keep run() going.
 */
#include "sim/flows/flow_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cctype>

namespace norvel::sim {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct FlowServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<RecordedRequest> requests;  // guarded by mutex
  FlowReply run_reply;                    // guarded by mutex
  FlowReply list_reply{200, "[]", "application/json", {}, false};

  // Returns a copy made under the lock, so a reply set later does not alter one being sent. The
  // list endpoint must end the target: a GET for "/flow-api/flows?page=1" gets the 404.
  FlowReply reply_for(RecordedRequest const& r) {
    std::lock_guard lock(mutex);
    if (r.method == "POST" && r.target.find("/flow-api/flows/run/") != std::string::npos)
      return run_reply;
    if (r.method == "GET" && r.target.ends_with("/flow-api/flows")) return list_reply;
    return FlowReply{404, "not found", "text/plain", {}, false};
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Lives across requests, because one read may already take in the first bytes of the next
    // request.
    boost::beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> req;
      // as_tuple hands the error back as a value instead of throwing, so a closed connection
      // simply ends the coroutine.
      auto [ec, n] =
          co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      RecordedRequest rec{
          std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (auto const& field : req) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header that occurs twice keeps its last value.
        rec.headers[name] = std::string(field.value());
      }
      // Chosen before the request is recorded, so a test that waits for the request and then sets
      // a new reply affects only later ones.
      FlowReply const reply = reply_for(rec);
      {
        std::lock_guard lock(mutex);
        requests.push_back(rec);
      }
      arrived.notify_all();
      if (reply.hang) {
        // The timer just keeps the coroutine, and with it the open socket, alive; the request is
        // already recorded, so a test can still wait for it.
        asio::steady_timer forever(socket.get_executor(), std::chrono::hours(24));
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (reply.cut_body) {
        // Written by hand because prepare_payload would set the true length. A body of "{}" is
        // announced as 12 bytes, and the connection closes after 2.
        std::string raw = "HTTP/1.1 " + std::to_string(reply.status) +
                          " X\r\nContent-Type: " + reply.content_type +
                          "\r\nContent-Length: " + std::to_string(reply.body.size() + 10) +
                          "\r\n\r\n" + reply.body;
        co_await asio::async_write(socket, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
      for (auto const& [k, v] : reply.extra_headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FlowServer::FlowServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint const ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FlowServer::~FlowServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string FlowServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void FlowServer::set_run_reply(FlowReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->run_reply = std::move(reply);
}

void FlowServer::set_list_reply(FlowReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->list_reply = std::move(reply);
}

std::vector<RecordedRequest> FlowServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool FlowServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Counts everything recorded since the start, so `n` is a total and not a number of new
  // requests; false means the limit passed first.
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

}  // namespace norvel::sim
