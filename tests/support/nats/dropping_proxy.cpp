/*
 * Relays TCP connections between clients and a local server on a thread of its own. accept()
 * spawns a serve() for each client, which connects upstream and pumps bytes both ways until one
 * direction ends. Once arm() has taken effect, open connections are closed and later ones get a
 * timer. The sockets are used on the io thread, while the mutex guards the flag and the lists, one
 * of which callers read from outside.
 */
#include "support/nats/dropping_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace norvel::test::nats {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

struct DroppingProxy::Pair {
  explicit Pair(asio::io_context& io) : client(io), server(io), life(io) {}
  // May run more than once, as errors are swallowed. Closing the sockets ends pending reads and
  // writes, and cancelling the timer releases the reference its handler holds.
  void close() {
    boost::system::error_code ec;
    client.close(ec);
    server.close(ec);
    life.cancel();
  }
  tcp::socket client, server;
  asio::steady_timer life;
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Both sockets must outlive the coroutine; serve() holds their Pair. Each read is written out in
// full before the next, so a slow receiver slows the sender.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf, n), use_tuple);
    if (wec) co_return;
  }
}

}  // namespace

DroppingProxy::DroppingProxy(std::uint16_t upstream_port, std::chrono::milliseconds life)
    : upstream_port_(upstream_port), life_(life), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  asio::co_spawn(io_, accept(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

DroppingProxy::~DroppingProxy() {
  io_.stop();
  thread_.join();
}

std::string DroppingProxy::url() const {
  return "nats://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

void DroppingProxy::arm() {
  asio::post(io_, [this] {
    // Collected under the lock but closed after it; connections already gone fail to lock and are
    // skipped.
    std::vector<std::shared_ptr<Pair>> open;
    {
      std::lock_guard lock(mutex_);
      armed_ = true;
      for (auto& w : open_)
        if (auto p = w.lock()) open.push_back(std::move(p));
      open_.clear();
    }
    for (auto& p : open) p->close();
  });
}

std::vector<DroppingProxy::Clock::time_point> DroppingProxy::accepted_since_armed() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

asio::awaitable<void> DroppingProxy::accept() {
  for (;;) {
    auto pair = std::make_shared<Pair>(io_);
    auto [ec] = co_await acceptor_.async_accept(pair->client, use_tuple);
    if (ec) co_return;
    asio::co_spawn(io_, serve(std::move(pair)), asio::detached);
  }
}

asio::awaitable<void> DroppingProxy::serve(std::shared_ptr<Pair> pair) {
  bool armed = false;
  {
    // Reading the flag and registering under one lock leaves no gap: a connection is either listed
    // for arm() to close or treated as armed.
    std::lock_guard lock(mutex_);
    armed = armed_;
    if (armed)
      accepted_.push_back(Clock::now());
    else
      open_.push_back(pair);
  }
  auto [ec] = co_await pair->server.async_connect({asio::ip::make_address("127.0.0.1"), upstream_port_}, use_tuple);
  if (ec) {
    pair->close();
    co_return;
  }
  if (armed) {
    pair->life.expires_after(life_);
    pair->life.async_wait([pair](boost::system::error_code) { pair->close(); });
  }
  // The first pump to end cancels the other.
  co_await (pump(pair->client, pair->server) || pump(pair->server, pair->client));
  pair->close();
}

}  // namespace norvel::test::nats
