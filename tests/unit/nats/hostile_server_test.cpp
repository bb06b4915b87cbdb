// The client against servers that try to fill its memory, flood it with notices or make it
// reconnect without pause: each is held to a bound that does not depend on what the server sends.
#include "nats/client.hpp"

#include "support/allocated_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/nats/event_log.hpp"
#include "support/nats/io_threads.hpp"
#include "support/nats/wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace norvel::nats::hostile {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::nats::EventLog;
using test::nats::IoThreads;
using test::nats::wait_until;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t mib = 1024 * 1024;

std::string info_line(std::optional<std::size_t> max_payload) {
  std::string line = R"(INFO {"server_id":"HOSTILE","proto":1,"headers":true)";
  if (max_payload) line += ",\"max_payload\":" + std::to_string(*max_payload);
  return line + "}\r\n";
}

tcp::acceptor loopback_acceptor(asio::any_io_executor ex) { return {ex, {asio::ip::make_address("127.0.0.1"), 0}}; }

std::string url_of(tcp::acceptor const& a) { return "nats://127.0.0.1:" + std::to_string(a.local_endpoint().port()); }

// Reads until the client's next PING has come.
asio::awaitable<void> read_to_ping(tcp::socket& socket) {
  std::string seen;
  while (seen.find("PING\r\n") == std::string::npos) {
    char buf[4096];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) throw boost::system::system_error(ec);
    seen.append(buf, n);
  }
}

// Greets, and reads until the client's handshake PING has come.
asio::awaitable<tcp::socket> greeted(tcp::acceptor& acceptor, std::string info) {
  auto [aec, socket] = co_await acceptor.async_accept(use_tuple);
  if (aec) throw boost::system::system_error(aec);
  co_await asio::async_write(socket, asio::buffer(info), use_tuple);
  co_await read_to_ping(socket);
  co_return std::move(socket);
}

// Writes `total` bytes of `unit` repeated; stops quietly when the client hangs up.
asio::awaitable<std::size_t> pour(tcp::socket& socket, std::string const& unit, std::size_t total) {
  std::string chunk;
  while (chunk.size() < 256 * 1024) chunk += unit;
  std::size_t sent = 0;
  while (sent < total) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk), use_tuple);
    sent += n;
    if (ec) break;
  }
  co_return sent;
}

// Between the greeting and the PONG that ends the handshake the server sends 160 MiB of
// messages: none is for a subscription, so none may be kept.
TEST(HostileServer, MessagesBeforeTheHandshakeEndsAreNotHeld) {
  IoThreads io(2);
  auto acceptor = loopback_acceptor(io.executor());
  auto script = [&]() -> asio::awaitable<std::size_t> {
    auto socket = co_await greeted(acceptor, info_line(mib));
    auto const sent = co_await pour(socket, "MSG flood 1 1024\r\n" + std::string(1024, 'f') + "\r\n", 160 * mib);
    co_await asio::async_write(socket, asio::buffer(std::string("PONG\r\n")), use_tuple);
    // Held open until the client is done with it.
    char byte;
    co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
    co_return sent;
  };
  auto server = io.spawn(script());
  test::PeakAllocated peak;
  Options options;
  options.timing.connect_timeout = 120s;
  auto client = io.run(Client::connect(io.executor(), url_of(acceptor), options), 180s);
  auto const rise = peak.rise();
  ASSERT_TRUE(client) << client.error().message;
  RecordProperty("peak_rise_kib", std::to_string(rise / 1024));
  EXPECT_LT(rise, 64 * mib) << "peak heap rise " << rise / mib << " MiB";
  client->close();
  EXPECT_GE(server.get(30s), 160 * mib);
}

// A message larger than the server's announced limit (or, with none announced, the client's own)
// ends the connection on its control line, before the handshake ends or after it.
TEST(HostileServer, AMessageOverTheLimitEndsTheConnectionBeforeItIsRead) {
  struct Case {
    char const* name;
    std::optional<std::size_t> max_payload;
    std::size_t size;
    bool before_pong;
    std::string reason;
  };
  std::vector<Case> const cases = {
      {"over max_payload after the handshake", mib, 63 * mib, false, "over the 1048576 allowed"},
      {"over max_payload before the PONG", mib, 63 * mib, true, "over the 1048576 allowed"},
      {"over the client's own cap, no limit announced", std::nullopt, 64 * mib + 1, false,
       "over the 67108864 allowed"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    IoThreads io(2);
    auto acceptor = loopback_acceptor(io.executor());
    auto script = [&]() -> asio::awaitable<std::size_t> {
      auto socket = co_await greeted(acceptor, info_line(c.max_payload));
      std::string head = "MSG big 1 " + std::to_string(c.size) + "\r\n";
      if (!c.before_pong) head.insert(0, "PONG\r\n");
      co_await asio::async_write(socket, asio::buffer(head), use_tuple);
      co_return co_await pour(socket, std::string(4096, 'b'), c.size);
    };
    auto server = io.spawn(script());
    test::LogCapture log;
    auto events = std::make_shared<EventLog>();
    Options options;
    options.on_event = EventLog::recorder(events);
    options.reconnect = false;
    test::PeakAllocated peak;
    auto client = io.run(Client::connect(io.executor(), url_of(acceptor), options));
    if (c.before_pong) {
      ASSERT_FALSE(client);
      EXPECT_NE(client.error().message.find(c.reason), std::string::npos) << client.error().message;
    } else {
      ASSERT_TRUE(client) << client.error().message;
      ASSERT_TRUE(events->wait_for([](auto const& e) { return e.kind == EventKind::closed; }, 30s));
      EXPECT_TRUE(log.contains(c.reason)) << log.joined();
    }
    auto const sent = server.get(60s);
    auto const rise = peak.rise();
    RecordProperty("peak_rise_kib_case_" + std::to_string(&c - cases.data()), std::to_string(rise / 1024));
    EXPECT_LT(sent, c.size) << "the client read the message instead of hanging up";
    EXPECT_LT(rise, 64 * mib) << "peak heap rise " << rise / mib << " MiB";
  }
}

// A server that greets every client and drops it at once: each drop counts as a failed round,
// so the client comes back after waits that grow to the cap instead of at once, again and again.
TEST(HostileServer, AServerThatDropsEveryClientAfterItsGreetingIsMetAtThePaceOfTheWaits) {
  IoThreads io(2);
  auto acceptor = loopback_acceptor(io.executor());
  std::atomic<int> greeted_count{0};
  auto script = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto socket = co_await greeted(acceptor, info_line(mib));
      co_await asio::async_write(socket, asio::buffer(std::string("PONG\r\n")), use_tuple);
      ++greeted_count;
      socket.close();
    }
  };
  auto server = io.spawn(script());
  auto waits = std::make_shared<std::vector<milliseconds>>();
  auto waits_mutex = std::make_shared<std::mutex>();
  Options options;
  options.timing.reconnect_delay_min = 100ms;
  options.timing.reconnect_delay_max = 2000ms;
  options.random = [] { return 0.0; };
  // The waits are recorded and not waited out, so the test takes no seconds.
  options.reconnect_wait = [waits, waits_mutex](milliseconds d) -> asio::awaitable<void> {
    std::lock_guard lock(*waits_mutex);
    waits->push_back(d);
    co_return;
  };
  auto client = io.run(Client::connect(io.executor(), url_of(acceptor), options));
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE(wait_until(30s, [&] {
    std::lock_guard lock(*waits_mutex);
    return waits->size() >= 7;
  }));
  client->close();
  std::vector<milliseconds> first(waits->begin(), waits->begin() + 7);
  EXPECT_EQ(first, (std::vector<milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 2000ms, 2000ms}));
  EXPECT_LE(greeted_count.load(), static_cast<int>(waits->size()) + 1) << "a greeting without a wait before it";
  // The cancellation reaches the server's wait on its own thread: it must be over before the
  // acceptor it waits on goes with this scope.
  server.abort();
  EXPECT_ANY_THROW(server.get(5s));
}

// A server that refuses the token on every reconnection: the client tries again after waits of
// 30 s doubling towards 10 minutes instead of every 2 s, and once the token is let in again the
// connection is back with its subscription.
TEST(HostileServer, ATokenRefusedOnReconnectionIsTriedAgainAfterLongerWaits) {
  IoThreads io(2);
  auto acceptor = loopback_acceptor(io.executor());
  constexpr int refusals = 4;
  std::atomic<int> refused{0};
  std::string after_handshake;
  auto script = [&]() -> asio::awaitable<void> {
    {
      // The first connection is let in and dropped once it has lasted.
      auto socket = co_await greeted(acceptor, info_line(mib));
      co_await asio::async_write(socket, asio::buffer(std::string("PONG\r\n")), use_tuple);
      asio::steady_timer lasted(socket.get_executor(), 2500ms);
      co_await lasted.async_wait(use_tuple);
    }
    for (int i = 0; i < refusals; ++i) {
      auto socket = co_await greeted(acceptor, info_line(mib));
      co_await asio::async_write(socket, asio::buffer(std::string("-ERR 'Authorization Violation'\r\n")), use_tuple);
      ++refused;
    }
    // Let in again: the renewed subscription comes with the handshake.
    auto [aec, socket] = co_await acceptor.async_accept(use_tuple);
    co_await asio::async_write(socket, asio::buffer(info_line(mib)), use_tuple);
    std::string seen;
    while (seen.find("PING\r\n") == std::string::npos) {
      char buf[4096];
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) co_return;
      seen.append(buf, n);
    }
    co_await asio::async_write(socket, asio::buffer(std::string("PONG\r\n")), use_tuple);
    EXPECT_NE(seen.find("SUB kept 1\r\n"), std::string::npos) << seen;
    // Held open until the client hangs up; what it sends meanwhile is kept.
    for (;;) {
      char buf[4096];
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) co_return;
      after_handshake.append(buf, n);
    }
  };
  auto server = io.spawn(script());
  auto waits = std::make_shared<std::vector<milliseconds>>();
  auto waits_mutex = std::make_shared<std::mutex>();
  auto events = std::make_shared<EventLog>();
  Options options;
  options.on_event = EventLog::recorder(events);
  options.random = [] { return 0.0; };
  // The first connection's loss, 2.5 s after its greeting, is not a brief one on a slow machine.
  options.timing.stable_connection = 500ms;
  options.reconnect_wait = [waits, waits_mutex](milliseconds d) -> asio::awaitable<void> {
    std::lock_guard lock(*waits_mutex);
    waits->push_back(d);
    co_return;
  };
  test::LogCapture log;
  auto client = io.run(Client::connect(io.executor(), url_of(acceptor), options));
  ASSERT_TRUE(client) << client.error().message;
  auto sub = client->subscribe("kept");
  ASSERT_TRUE(sub) << sub.error().message;
  ASSERT_TRUE(events->wait_for([](auto const& e) { return e.kind == EventKind::connected && e.reconnected; }, 30s))
      << log.joined();
  EXPECT_EQ(refused.load(), refusals);
  {
    std::lock_guard lock(*waits_mutex);
    EXPECT_EQ(*waits, (std::vector<milliseconds>{30s, 60s, 120s, 240s})) << "one wait after each refused round";
  }
  auto const lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](auto const& l) { return l.find("every server refused the token") != std::string::npos; }),
            1);
  client->close();
  server.get(30s);
  // A keep-alive PING cut short by the loss of a connection is not left queued for the next one.
  EXPECT_EQ(after_handshake, "");
}

// -ERR without end while the event handler is stuck: what waits for the handler is bounded, the
// changes of state still get through after it, and the connection goes on meanwhile.
TEST(HostileServer, AFloodOfServerErrorsWaitsForTheHandlerOnlyUpToABound) {
  IoThreads io(2);
  auto acceptor = loopback_acceptor(io.executor());
  constexpr std::size_t errors = 100'000;
  auto script = [&]() -> asio::awaitable<tcp::socket> {
    auto socket = co_await greeted(acceptor, info_line(mib));
    co_await asio::async_write(socket, asio::buffer(std::string("PONG\r\n")), use_tuple);
    (void)co_await pour(socket, "-ERR 'flood'\r\n", errors * 14);
    // The client's flush comes after the flood.
    co_await read_to_ping(socket);
    co_await asio::async_write(socket, asio::buffer(std::string("PONG\r\n")), use_tuple);
    co_return std::move(socket);
  };
  auto server = io.spawn(script());
  auto gate = std::make_shared<asio::steady_timer>(io.executor(), asio::steady_timer::time_point::max());
  auto events = std::make_shared<EventLog>();
  std::atomic<std::size_t> server_errors{0};
  Options options;
  options.reconnect = false;
  options.on_event = [&, gate, events](Event e) -> asio::awaitable<void> {
    if (e.kind == EventKind::server_error && server_errors++ == 0) co_await gate->async_wait(use_tuple);
    events->add(std::move(e));
  };
  test::LogCapture log;  // the warnings stay out of the test's output
  auto client = io.run(Client::connect(io.executor(), url_of(acceptor), options));
  ASSERT_TRUE(client) << client.error().message;
  auto flushed = io.spawn(client->flush());
  auto socket = server.get(60s);
  ASSERT_TRUE(flushed.get(60s)) << "everything sent before the PONG was read";
  EXPECT_TRUE(client->connected());
  asio::post(gate->get_executor(), [gate] { gate->cancel(); });
  socket.close();
  // The end comes after every notice that was kept.
  ASSERT_TRUE(events->wait_for([](auto const& e) { return e.kind == EventKind::closed; }, 30s));
  EXPECT_LE(server_errors.load(), 257u) << "of " << errors;
  EXPECT_GE(server_errors.load(), 2u);
}

}  // namespace
}  // namespace norvel::nats::hostile
