// A page's side of the program's loopback test bridge: calls with their replies paired by id,
// and the events the host pushes to the page, each read with a deadline.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace norvel::test {

class PageClient {
 public:
  // Loads the page of window `label` for the secret the host injects into it, then opens the
  // page's bridge connection.
  PageClient(unsigned short port, std::string label) : port_(port), ws_(io_) {
    secret_ = read_secret(label);
    auto origin = "http://127.0.0.1:" + std::to_string(port);
    boost::beast::get_lowest_layer(ws_).connect(endpoint());
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [origin](boost::beast::websocket::request_type& req) { req.set(boost::beast::http::field::origin, origin); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/__bridge?label=" + label);
  }

  // The host's reply to one call: {"id", "ok", "value"} or {"id", "ok", "error"}.
  nlohmann::json invoke(std::string const& cmd, nlohmann::json args = nlohmann::json::object(),
                        std::chrono::seconds limit = std::chrono::seconds(20)) {
    int const id = next_id_++;
    send({{"type", "invoke"}, {"id", id}, {"secret", secret_}, {"cmd", cmd}, {"args", std::move(args)}});
    return reply_to(id, limit);
  }

  // Sends a call without waiting for its reply; reply() or reply_if_arrived() reads it later.
  int post(std::string const& cmd, nlohmann::json args = nlohmann::json::object()) {
    int const id = next_id_++;
    send({{"type", "invoke"}, {"id", id}, {"secret", secret_}, {"cmd", cmd}, {"args", std::move(args)}});
    return id;
  }
  nlohmann::json reply(int id, std::chrono::seconds limit) { return reply_to(id, limit); }
  // The reply to `id` when it has already reached this page, without waiting for one.
  std::optional<nlohmann::json> reply_if_arrived(int id) {
    for (;;) {
      auto frame = read_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
      if (!frame) return std::nullopt;
      if (!frame->contains("id")) {
        pushes_.push_back(std::move(*frame));
        continue;
      }
      if ((*frame)["id"] == id) return *frame;
    }
  }

  nlohmann::json listen(std::string const& event) {
    int const id = next_id_++;
    send({{"type", "listen"}, {"id", id}, {"secret", secret_}, {"event", event}, {"handler", id}});
    return reply_to(id, std::chrono::seconds(10));
  }

  // Sends an event from this page to the program's listeners.
  nlohmann::json emit(std::string const& event, nlohmann::json payload = nullptr) {
    int const id = next_id_++;
    send({{"type", "emit"}, {"id", id}, {"secret", secret_}, {"event", event}, {"payload", std::move(payload)}});
    return reply_to(id, std::chrono::seconds(10));
  }

  // The payload of the next push of `event`, or none when `limit` passes first.
  std::optional<nlohmann::json> next_event(std::string const& event, std::chrono::seconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = pushes_.begin(); it != pushes_.end(); ++it) {
        if (it->value("type", "") == "event" && it->value("event", "") == event) {
          auto payload = (*it)["payload"];
          pushes_.erase(it);
          return payload;
        }
      }
      auto frame = read_until(deadline);
      if (!frame) return std::nullopt;
      if (!frame->contains("id")) pushes_.push_back(std::move(*frame));
    }
  }

 private:
  boost::asio::ip::tcp::endpoint endpoint() const {
    return {boost::asio::ip::make_address("127.0.0.1"), port_};
  }

  std::string read_secret(std::string const& label) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect(endpoint());
    http::request<http::empty_body> req{http::verb::get, "/?__label=" + label, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    http::write(stream, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    std::string const marker = "window, \"__NORVEL_HOST__\", {value: Object.freeze(";
    auto const& body = res.body();
    auto start = body.find(marker);
    if (start == std::string::npos) throw std::runtime_error("the page carries no host description");
    start += marker.size();
    auto host = nlohmann::json::parse(body.substr(start, body.find("), writable", start) - start));
    return host.at("secret").get<std::string>();
  }

  void send(nlohmann::json const& message) { ws_.write(boost::asio::buffer(message.dump())); }

  nlohmann::json reply_to(int id, std::chrono::seconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto frame = read_until(deadline);
      if (!frame) return {{"id", id}, {"ok", false}, {"error", "no reply from the host in time"}};
      if (!frame->contains("id")) {
        pushes_.push_back(std::move(*frame));
        continue;
      }
      if ((*frame)["id"] == id) return *frame;
    }
  }

  std::optional<nlohmann::json> read_until(std::chrono::steady_clock::time_point deadline) {
    auto const left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    if (!pending_) {
      pending_ = std::make_unique<Pending>();
      ws_.async_read(pending_->buffer, [p = pending_.get()](boost::beast::error_code ec, std::size_t) {
        p->done = true;
        p->error = ec;
      });
    }
    io_.restart();
    io_.run_for(left);
    if (!pending_->done) return std::nullopt;  // the read stays pending for the next call
    auto done = std::move(pending_);
    if (done->error) throw std::runtime_error("the bridge connection ended: " + done->error.message());
    return nlohmann::json::parse(boost::beast::buffers_to_string(done->buffer.data()));
  }

  struct Pending {
    boost::beast::flat_buffer buffer;
    bool done = false;
    boost::beast::error_code error;
  };

  unsigned short port_;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::string secret_;
  int next_id_ = 1;
  std::deque<nlohmann::json> pushes_;
  std::unique_ptr<Pending> pending_;
};

}  // namespace norvel::test
