/*
 * Runs an HTTP server on one background thread that drives an io_context. An accept loop starts
 * one coroutine per connection, which reads a request, records it, asks the test's handler for a
 * response and writes that back, repeating while the connection is kept alive. The record of
 * requests is shared with the test's threads under a mutex.
 */
#include "sim/upload/sim_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <boost/asio/redirect_error.hpp>

#include <cctype>
#include <mutex>
#include <thread>

namespace norvel::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

bool iequals(std::string const& a, std::string const& b) {
  if (a.size() != b.size()) return false;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::optional<std::string> SimRequest::header(std::string const& name) const {
  for (auto const& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

SimResponse SimResponse::json(int status, std::string body) {
  SimResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The mutex guards only the requests. The handler needs no lock, as it is set before the thread
// starts and then called on that thread alone.
struct SimHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  mutable std::mutex mutex;
  std::vector<SimRequest> requests;
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket) {
    // The buffer outlives each request because a read may already have taken in the start of the
    // next one. The parser is made anew per request, as it handles a single message.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      parser.header_limit(64 * 1024);
      boost::system::error_code ec;
      co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // Ends the connection without an answer when the client closes it, sends a malformed request
      // or exceeds the limits above: 64 MiB of body, 64 KiB of header.
      if (ec) co_return;
      auto const& message = parser.get();
      SimRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (auto const& field : message) request.headers.emplace_back(field.name_string(), field.value());
      request.body = message.body();
      {
        // Recorded before the handler runs, so a test can see a request whose answer is still
        // delayed. The lock ends with this block, which lets the handler call requests() itself.
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      // A handler that blocks holds up every connection, since they share one thread. The delay
      // below uses a timer instead, so other connections go on meanwhile.
      SimResponse response = handler(request);
      if (response.delay.count() > 0) {
        asio::steady_timer timer(socket.get_executor(), response.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // A raw answer bypasses status, headers, body and the chunked flag; only the delay still
      // applies.
      if (response.raw) {
        co_await asio::async_write(socket, asio::buffer(*response.raw), asio::redirect_error(asio::use_awaitable, ec));
        socket.shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
      http::response<http::string_body> out{static_cast<http::status>(response.status), 11};
      // set() replaces a field of the same name, so of two equal names in the response the last
      // one is sent.
      for (auto const& [name, value] : response.headers) out.set(name, value);
      out.body() = std::move(response.body);
      // prepare_payload() writes Content-Length from the actual body size, over any value the
      // handler gave. A false length therefore has to be sent through raw.
      if (response.chunked)
        out.chunked(true);
      else
        out.prepare_payload();
      out.keep_alive(message.keep_alive());
      co_await http::async_write(socket, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !message.keep_alive()) {
        socket.shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each connection gets its own coroutine, so the loop returns to accepting at once.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

SimHttpServer::SimHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system choose a free port; port() reads the choice back from the bound socket.
  tcp::endpoint const endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // The socket is already listening here, so a client that connects before the thread runs waits
  // in the queue and is not refused.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

SimHttpServer::~SimHttpServer() {
  // Stopping makes run() return without finishing open connections. The join must come before Impl
  // is destroyed, because the thread works through a plain pointer to it.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t SimHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string SimHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<SimRequest> SimHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace norvel::test
