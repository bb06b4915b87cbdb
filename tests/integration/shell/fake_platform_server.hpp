// The platform application as the main window's frame loads it: one page served on a loopback
// port chosen at run time, and a record of every request the page's script made with the cookies
// it carried.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvel::test {

class FakePlatformServer {
 public:
  // `app_page` is served at "/main_app/"; every other target gets an empty 204.
  explicit FakePlatformServer(std::string app_page) : page_(std::move(app_page)) {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakePlatformServer() {
    io_.stop();
    thread_.join();
  }
  FakePlatformServer(FakePlatformServer const&) = delete;
  FakePlatformServer& operator=(FakePlatformServer const&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // The first request target starting with `prefix`, waiting at most `limit`.
  std::optional<std::string> wait_request(std::string const& prefix, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto const& t : targets_) {
        if (t.rfind(prefix, 0) == 0) return found.emplace(t), true;
      }
      return false;
    });
    return found;
  }

  // Whether a request whose target starts with `prefix` carried a Cookie header containing
  // `cookie`, waiting at most `limit`.
  bool wait_cookie(std::string const& prefix, std::string const& cookie, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto const& [t, c] : cookies_) {
        if (t.rfind(prefix, 0) == 0 && c.find(cookie) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  struct Exchange {
    explicit Exchange(boost::asio::ip::tcp::socket s) : stream(std::move(s)) {}
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::http::response<boost::beast::http::string_body> res;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      read(std::make_shared<Exchange>(std::move(socket)));
      accept();
    });
  }

  // One request per connection keeps the server small; the browser opens another. A connection
  // that never sends a request is dropped after a few seconds.
  void read(std::shared_ptr<Exchange> x) {
    namespace http = boost::beast::http;
    x->stream.expires_after(std::chrono::seconds(5));
    http::async_read(x->stream, x->buffer, x->req, [this, x](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      std::string target(x->req.target());
      {
        std::lock_guard lock(mu_);
        targets_.push_back(target);
        cookies_.emplace_back(target, std::string(x->req[http::field::cookie]));
      }
      cv_.notify_all();
      auto& res = x->res;
      res.version(11);
      res.keep_alive(false);
      res.set(http::field::cache_control, "no-store");
      if (target.substr(0, target.find('?')) == "/main_app/") {
        res.result(http::status::ok);
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.body() = page_;
      } else {
        res.result(http::status::no_content);
      }
      res.prepare_payload();
      http::async_write(x->stream, res, [x](boost::system::error_code, std::size_t) {
        boost::system::error_code ignored;
        x->stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      });
    });
  }

  std::string page_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> targets_;
  std::vector<std::pair<std::string, std::string>> cookies_;
};

}  // namespace norvel::test
