// A loopback TCP proxy in front of a server that, once armed, ends every connection a moment
// after it began: a server that drops each client soon after greeting it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvel::test::nats {

class DroppingProxy {
 public:
  using Clock = std::chrono::steady_clock;

  // Forwards to 127.0.0.1:`upstream_port`; once armed, each connection lives `life` from its accept.
  DroppingProxy(std::uint16_t upstream_port, std::chrono::milliseconds life);
  ~DroppingProxy();
  DroppingProxy(DroppingProxy const&) = delete;
  DroppingProxy& operator=(DroppingProxy const&) = delete;

  std::string url() const;  // nats://127.0.0.1:port
  // From now on connections are dropped; those open now at once.
  void arm();
  // When each connection accepted since arm() began.
  std::vector<Clock::time_point> accepted_since_armed() const;

 private:
  struct Pair;
  boost::asio::awaitable<void> accept();
  boost::asio::awaitable<void> serve(std::shared_ptr<Pair> pair);

  std::uint16_t upstream_port_;
  std::chrono::milliseconds life_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  bool armed_ = false;
  std::vector<std::weak_ptr<Pair>> open_;
  std::vector<Clock::time_point> accepted_;
  std::thread thread_;
};

}  // namespace norvel::test::nats
