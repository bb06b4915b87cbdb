// A tiny HTTP server on 127.0.0.1 that records every request and answers as the test says.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvel::test {

// One thread runs the io context and serves connections one after another, since serve() blocks
// until its answer is written. The tests call in from other threads, so handler_ and requests_ are
// touched only under mutex_.
class HttpRecorder {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  struct Reply {
    unsigned status = 200;
    std::string body = "{}";
  };

  // Port 0 lets the system pick a free port, which base_url() reads back. The first accept is
  // queued before the thread starts, because run() returns at once when it has no work.
  HttpRecorder() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The join waits for a handler in progress, so the thread is gone before the members it uses are
  // destroyed.
  ~HttpRecorder() {
    io_.stop();
    thread_.join();
  }

  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void set_handler(std::function<Reply(Request const&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Filters the copy from requests() and takes no lock itself; locking here as well would
  // deadlock, as the mutex is not recursive.
  std::vector<Request> requests_to(std::string const& target) const {
    std::vector<Request> out;
    for (auto& r : requests())
      if (r.target == target) out.push_back(r);
    return out;
  }
  // True once at least n requests have come in since construction, false on timeout.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      serve(std::move(socket));
      accept();
    });
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    Request r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    // A repeated header keeps its last value, and names keep the case they were sent in.
    for (auto const& f : req) r.headers[std::string(f.name_string())] = std::string(f.value());
    std::function<Reply(Request const&)> handler;
    {
      // Recorded before the answer goes out, so a client that has its answer finds its request here.
      std::lock_guard lock(mutex_);
      // Copied so that it runs without the lock and may itself call requests() or set_handler().
      handler = handler_;
      requests_.push_back(r);
    }
    changed_.notify_all();
    Reply reply = handler ? handler(r) : Reply{};
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = reply.body;
    // Sets Content-Length from the body, so it must follow the body's assignment.
    res.prepare_payload();
    http::write(socket, res, ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::function<Reply(Request const&)> handler_;
  std::vector<Request> requests_;
};

}  // namespace norvel::test
