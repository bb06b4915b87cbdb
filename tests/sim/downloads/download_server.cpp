#include "sim/downloads/download_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

namespace norvel::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct DownloadServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopping = false;
  std::map<std::string, CannedResponse> routes;
  std::vector<SeenRequest> seen;
  std::vector<std::thread> connections;

  void accept_loop() {
    while (true) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    CannedResponse response;
    response.status = 404;
    response.body = "not found";
    {
      std::lock_guard lock(mutex);
      SeenRequest r{std::string(request.target()), std::nullopt};
      if (auto it = request.find(http::field::authorization); it != request.end()) r.authorization = std::string(it->value());
      seen.push_back(std::move(r));
      if (auto it = routes.find(std::string(request.target())); it != routes.end()) response = it->second;
    }
    std::string reason(http::obsolete_reason(http::int_to_status(response.status)));
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", response.status, reason);
    if (!response.location.empty()) head += "Location: " + response.location + "\r\n";
    std::string body;
    if (response.chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < response.body.size(); at += 4096) {
        auto piece = response.body.substr(at, 4096);
        body += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
      }
      body += "0\r\n\r\n";
    } else {
      head += fmt::format("Content-Length: {}\r\n\r\n", response.declared_length.value_or(response.body.size()));
      body = response.stall ? response.body.substr(0, response.body.size() / 2) : response.body;
    }
    asio::write(socket, asio::buffer(head + body), ec);
    if (response.stall) {
      std::unique_lock lock(mutex);
      stopped_cv.wait(lock, [this] { return stopping; });
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
};

DownloadServer::DownloadServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

DownloadServer::~DownloadServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopped_cv.notify_all();
  // Wakes the blocking accept with a connection of our own.
  try {
    asio::io_context io;
    tcp::socket wake(io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port));
  } catch (...) {
  }
  impl_->accept_thread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  for (auto& t : connections) t.join();
}

void DownloadServer::route(std::string const& target, CannedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[target] = std::move(response);
}

std::string DownloadServer::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::vector<SeenRequest> DownloadServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace norvel::test
