/*
 * Serves HTTP with blocking sockets: one thread accepts, and a connection accepted before the stop
 * gets a thread that reads one request, records it, looks up its target and sends the canned
 * response in the form its flags select. The mutex guards the routes, the recorded requests, the
 * connection threads, the open sockets and the stopping flag. The condition variable wakes
 * stalled, silent and dripping responses when the server stops. Teardown has to set the flag, shut
 * the sockets, wake the accept call and join the accept thread before it joins the connection
 * threads.
 */
#include "sim/downloads/download_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <sys/socket.h>

#include <set>

namespace norvel::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct DownloadServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::thread accept_thread;
  // Set up before the accept thread starts and left alone afterwards, so connection threads read
  // it without the mutex.
  std::optional<ssl::context> tls;

  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopping = false;
  std::map<std::string, CannedResponse> routes;
  std::vector<SeenRequest> seen;
  std::vector<std::thread> connections;
  std::set<int> open_sockets;  // shut down at the end, so no connection thread blocks in a write

  void accept_loop() {
    while (true) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // Held from the flag check until the thread is stored. The destructor sets the flag under
      // the same mutex, so a connection is either in open_sockets for it to shut down, or is not
      // served.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      open_sockets.insert(socket.native_handle());
      connections.emplace_back([this, s = std::move(socket)]() mutable {
        int const fd = s.native_handle();
        if (tls) {
          ssl::stream<tcp::socket&> stream(s, *tls);
          boost::system::error_code hec;
          stream.handshake(ssl::stream_base::server, hec);
          if (!hec) serve(stream);
          // The connection ends with the socket; a clean TLS close is not waited for.
        } else {
          serve(s);
        }
        boost::system::error_code sec;
        s.shutdown(tcp::socket::shutdown_both, sec);
        // The descriptor leaves the set before the closure's socket closes it; otherwise the
        // destructor could shut down a number already reused for another socket.
        std::lock_guard done(mutex);
        open_sockets.erase(fd);
      });
    }
  }

  bool stopped() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  template <class Stream>
  void serve(Stream& stream) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    CannedResponse response;
    response.status = 404;
    response.body = "not found";
    {
      std::lock_guard lock(mutex);
      SeenRequest r{std::string(request.target()), std::nullopt};
      if (auto it = request.find(http::field::authorization); it != request.end()) r.authorization = std::string(it->value());
      seen.push_back(std::move(r));
      // The target is matched whole, query string included, and the response is copied, so a later
      // route() does not alter one being sent.
      if (auto it = routes.find(std::string(request.target())); it != routes.end()) response = it->second;
    }
    // The first flag that applies wins, in the order silent, endless, drip, chunked: a response
    // with both drip and chunked goes out with a Content-Length.
    if (response.silent) {
      std::unique_lock lock(mutex);
      stopped_cv.wait(lock, [this] { return stopping; });
      return;
    }
    std::string reason(http::obsolete_reason(http::int_to_status(response.status)));
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", response.status, reason);
    if (!response.location.empty()) head += "Location: " + response.location + "\r\n";
    if (response.endless) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      asio::write(stream, asio::buffer(head), ec);
      // A piece "abc" becomes "3\r\nabc\r\n". An empty piece would become "0\r\n\r\n", which ends
      // a chunked body.
      std::string const chunk = fmt::format("{:x}\r\n", response.body.size()) + response.body + "\r\n";
      while (!ec && !stopped()) asio::write(stream, asio::buffer(chunk), ec);
      return;
    }
    if (response.drip) {
      head += fmt::format("Content-Length: {}\r\n\r\n", response.body.size());
      asio::write(stream, asio::buffer(head), ec);
      for (std::size_t at = 0; !ec && at < response.body.size(); ++at) {
        std::unique_lock lock(mutex);
        // Waiting on the condition variable instead of sleeping lets a stop end the drip at once;
        // a timeout returns false and the next byte goes out.
        if (stopped_cv.wait_for(lock, *response.drip, [this] { return stopping; })) return;
        // The write may block, and the destructor needs the mutex to shut the socket that would
        // unblock it.
        lock.unlock();
        asio::write(stream, asio::buffer(response.body.data() + at, 1), ec);
      }
      return;
    }
    std::string body;
    if (response.chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      // A body of 5000 bytes goes out as chunks of 4096 ("1000" in hex) and 904 ("388"); an empty
      // one as the ending chunk alone.
      for (std::size_t at = 0; at < response.body.size(); at += 4096) {
        auto piece = response.body.substr(at, 4096);
        body += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
      }
      body += "0\r\n\r\n";
    } else {
      head += fmt::format("Content-Length: {}\r\n\r\n", response.declared_length.value_or(response.body.size()));
      // With no declared length, a stalled body of 10 bytes is announced as 10 and sent as 5, so
      // the client keeps waiting for the rest.
      body = response.stall ? response.body.substr(0, response.body.size() / 2) : response.body;
    }
    asio::write(stream, asio::buffer(head + body), ec);
    if (response.stall) {
      std::unique_lock lock(mutex);
      stopped_cv.wait(lock, [this] { return stopping; });
    }
  }
};

DownloadServer::DownloadServer(std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->cert.string());
    impl_->tls->use_private_key_file(tls->key.string(), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Port 0 made the system pick a free port, so the real number is known only after the bind.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

DownloadServer::~DownloadServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopped_cv.notify_all();
  // Wakes the blocking accept with a connection of our own.
  try {
    asio::io_context io;
    tcp::socket wake(io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port));
  } catch (...) {
  }
  // Only the accept thread adds connections, so the list is final once it has ended.
  impl_->accept_thread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  // Joined without the mutex, because a connection thread takes it to erase its descriptor before
  // it ends.
  for (auto& t : connections) t.join();
}

void DownloadServer::route(std::string const& target, CannedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[target] = std::move(response);
}

std::string DownloadServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", impl_->port);
}

std::vector<SeenRequest> DownloadServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace norvel::test
