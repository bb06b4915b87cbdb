// The client against a scripted WebSocket server: frames cut and packed in ways a real server
// rarely shows, asynchronous INFO and -ERR, and a server that stops answering PINGs.
#include "nats/client.hpp"

#include "support/nats/event_log.hpp"
#include "support/nats/io_threads.hpp"
#include "support/nats/wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace norvel::nats {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::nats::EventLog;
using test::nats::IoThreads;
using test::nats::wait_until;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One accepted WebSocket connection, read as one stream of text.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(tcp::socket socket) : ws_(std::move(socket)) {}

  asio::awaitable<bool> accept() {
    auto [ec] = co_await ws_.async_accept(use_tuple);
    ws_.binary(true);
    co_return !ec;
  }
  asio::awaitable<bool> send(std::string frame) {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(frame), use_tuple);
    co_return !ec;
  }
  // Reads until `needle` has arrived; returns everything read so far.
  asio::awaitable<std::optional<std::string>> read_until(std::string const& needle) {
    while (seen_.find(needle) == std::string::npos) {
      boost::beast::flat_buffer buf;
      auto [ec, n] = co_await ws_.async_read(buf, use_tuple);
      if (ec) co_return std::nullopt;
      seen_ += boost::beast::buffers_to_string(buf.data());
    }
    co_return seen_;
  }

 private:
  websocket::stream<tcp::socket> ws_;
  std::string seen_;
};

std::string const info = R"(INFO {"server_id":"SCRIPTED","proto":1,"headers":true,"max_payload":1048576})"
                         "\r\n";

asio::awaitable<tcp::socket> accept_one(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
  if (ec) throw boost::system::system_error(ec);
  co_return std::move(socket);
}

// First connection: greeting cut across two frames; after our SUB, a frame ending inside a
// message and one that finishes it, with an INFO update and an -ERR packed around it; then
// silence, PINGs included. Second connection: the handshake only, which must renew the SUB.
asio::awaitable<std::string> script(tcp::acceptor& acceptor) {
  ScriptedPeer first(co_await accept_one(acceptor));
  if (!co_await first.accept()) co_return "first: no upgrade";
  co_await first.send(info.substr(0, 20));
  co_await first.send(info.substr(20));
  if (!co_await first.read_until("PING\r\n")) co_return "first: no handshake";
  co_await first.send("PONG\r\n");
  if (!co_await first.read_until("SUB fake.sub 1\r\n")) co_return "first: no SUB";
  co_await first.send("INFO {\"ldm\":true,\"max_payload\":1048576,\"headers\":true}\r\nMSG fake.sub 1 5\r\nhel");
  co_await first.send("lo\r\n-ERR 'Unknown Protocol Operation'\r\n");
  // From here the first connection says nothing more; the client must give up on it.

  ScriptedPeer second(co_await accept_one(acceptor));
  if (!co_await second.accept()) co_return "second: no upgrade";
  co_await second.send(info);
  auto hello = co_await second.read_until("PING\r\n");
  if (!hello) co_return "second: no handshake";
  co_await second.send("PONG\r\n");
  co_return *hello;
}

TEST(ScriptedServer, FramingAsyncInfoErrorsAndStaleConnection) {
  IoThreads io(2);
  tcp::acceptor acceptor(io.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto const url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto server = io.spawn(script(acceptor));

  auto log = std::make_shared<EventLog>();
  Options options;
  options.on_event = EventLog::recorder(log);
  options.timing.ping_interval = 50ms;
  options.timing.max_pings_out = 2;
  options.timing.reconnect_delay_min = 10ms;
  options.timing.reconnect_jitter = 0ms;
  auto client = io.run(Client::connect(io.executor(), url, options));
  ASSERT_TRUE(client) << client.error().message;
  auto sub = client->subscribe("fake.sub").value();

  auto msg = io.run(sub.next());
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->payload, "hello");
  EXPECT_TRUE(log->wait_for([](auto const& e) { return e.kind == EventKind::lame_duck; }, 5s));
  EXPECT_TRUE(log->wait_for(
      [](auto const& e) { return e.kind == EventKind::server_error && e.text == "Unknown Protocol Operation"; }, 5s));

  ASSERT_TRUE(log->wait_for([](auto const& e) { return e.reconnected; }, 5s));
  auto const hello = server.get(5s);
  EXPECT_NE(hello.find("SUB fake.sub 1\r\n"), std::string::npos) << "renewed with the same id: " << hello;
  // The script drops the second connection once it has answered, so a later "disconnected" may
  // follow; what matters is the order up to the reconnection.
  auto milestones = log->milestones();
  ASSERT_GE(milestones.size(), 5u);
  milestones.resize(5);
  EXPECT_EQ(milestones, (std::vector<std::string>{"connected", "lame duck mode detected",
                                                  "server error: Unknown Protocol Operation",
                                                  "disconnected", "reconnected"}));
  client->close();
  acceptor.close();
}

// A plain server that greets with `info`, answers the handshake's PING, and hangs up once it has
// read `until`; yields what the client sent it.
asio::awaitable<std::string> greet(tcp::acceptor& acceptor, std::string info, std::string until) {
  auto socket = co_await accept_one(acceptor);
  co_await asio::async_write(socket, asio::buffer(info), use_tuple);
  std::string seen;
  bool ponged = false;
  while (seen.find(until) == std::string::npos) {
    char buf[4096];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    seen.append(buf, n);
    if (!ponged && seen.find("PING\r\n") != std::string::npos) {
      ponged = true;
      co_await asio::async_write(socket, asio::buffer(std::string("PONG\r\n")), use_tuple);
    }
  }
  co_return seen;
}

// Three servers given, the second one down: when the first goes away the client tries the
// others in one round, with no wait between them (its waits between rounds are an hour here), and
// renews its subscription on the one that answers before anything else. What the first, a plain
// server, announces adds nothing: another local program may be listening there.
TEST(ScriptedServer, TheOtherServersAreWalkedWhenTheFirstGoesAway) {
  IoThreads io(2);
  auto const loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor first(io.executor(), {loopback, 0});
  tcp::acceptor third(io.executor(), {loopback, 0});
  auto const port = [](tcp::acceptor const& a) { return std::to_string(a.local_endpoint().port()); };
  std::string down, announced_only;
  {
    tcp::acceptor closed(io.executor(), {loopback, 0});
    tcp::acceptor other(io.executor(), {loopback, 0});
    down = port(closed);
    announced_only = port(other);
  }
  auto const announcing = R"(INFO {"server_id":"A","proto":1,"headers":true,"max_payload":1048576,"connect_urls":[)"
                          "\"127.0.0.1:" + port(first) + "\",\"127.0.0.1:" + announced_only + "\"]}\r\n";
  auto a = io.spawn(greet(first, announcing, "SUB walk.sub 1\r\n"));
  auto c = io.spawn(greet(third, info, "SUB walk.sub 1\r\nPING\r\n"));

  auto log = std::make_shared<EventLog>();
  Options options;
  options.on_event = EventLog::recorder(log);
  options.timing.reconnect_delay_min = 1h;
  options.timing.reconnect_delay_max = 1h;
  auto const list = "nats://127.0.0.1:" + port(first) + ", nats://127.0.0.1:" + down + ", nats://127.0.0.1:" + port(third);
  auto client = io.run(Client::connect(io.executor(), list, options));
  ASSERT_TRUE(client) << client.error().message;
  auto sub = client->subscribe("walk.sub").value();
  a.get(5s);

  ASSERT_TRUE(log->wait_for([](auto const& e) { return e.reconnected; }, 10s));
  auto const hello = c.get(5s);
  EXPECT_LT(hello.find("SUB walk.sub 1\r\n"), hello.find("PING\r\n")) << hello;
  auto const servers = client->servers();
  EXPECT_EQ(servers.front().port, third.local_endpoint().port());
  EXPECT_EQ(servers.size(), 3u) << "the announced server was not taken";
  std::size_t failed = 0;
  for (auto const& e : log->events()) failed += e.kind == EventKind::client_error;
  EXPECT_EQ(failed, 1u) << "the server that is down, tried once";
  client->close();
}

// Word that the network changed: a connection that looks up but no longer answers is dropped
// within the probe's time limit (not the keep-alive's hour here), and a reconnection waiting
// for its next round (an hour too) goes on at once.
TEST(ScriptedServer, ANetworkChangeProbesTheConnectionAndCutsTheWaitShort) {
  IoThreads io(2);
  tcp::acceptor acceptor(io.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto const url = "nats://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::vector<tcp::socket> held;
  auto script = [&]() -> asio::awaitable<void> {
    // First: a handshake, then silence with the socket open.
    std::string seen;
    auto first = co_await accept_one(acceptor);
    co_await asio::async_write(first, asio::buffer(info), use_tuple);
    while (seen.find("PING\r\n") == std::string::npos) {
      char buf[4096];
      auto [ec, n] = co_await first.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) co_return;
      seen.append(buf, n);
    }
    co_await asio::async_write(first, asio::buffer(std::string("PONG\r\n")), use_tuple);
    held.push_back(std::move(first));
    // Second: hung up before a word. Third: a server that answers.
    auto second = co_await accept_one(acceptor);
    second.close();
    held.push_back(co_await accept_one(acceptor));
    auto& third = held.back();
    co_await asio::async_write(third, asio::buffer(info), use_tuple);
    seen.clear();
    while (seen.find("PING\r\n") == std::string::npos) {
      char buf[4096];
      auto [ec, n] = co_await third.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) co_return;
      seen.append(buf, n);
    }
    co_await asio::async_write(third, asio::buffer(std::string("PONG\r\n")), use_tuple);
  };
  auto server = io.spawn(script());

  auto log = std::make_shared<EventLog>();
  Options options;
  options.on_event = EventLog::recorder(log);
  options.timing.ping_interval = 1h;
  options.timing.reconnect_delay_min = 1h;
  options.timing.reconnect_delay_max = 1h;
  options.timing.network_probe_timeout = 100ms;
  auto client = io.run(Client::connect(io.executor(), url, options));
  ASSERT_TRUE(client) << client.error().message;

  client->network_changed();
  ASSERT_TRUE(log->wait_for([](auto const& e) { return e.kind == EventKind::disconnected; }, 10s));
  ASSERT_TRUE(log->wait_for([](auto const& e) { return e.kind == EventKind::client_error; }, 10s));
  EXPECT_FALSE(client->connected()) << "the round failed and the client waits for the next";
  client->network_changed();
  ASSERT_TRUE(log->wait_for([](auto const& e) { return e.reconnected; }, 10s));
  EXPECT_TRUE(client->connected());
  server.get(5s);
  client->close();
}

// A server that sends PINGs without end and never reads: every PING costs us a PONG we cannot
// send, so the client must stop reading once that backlog is large, leaving the rest of the
// flood to TCP, instead of holding a PONG for each PING the server can write.
TEST(ScriptedServer, PingFloodFromAServerThatDoesNotReadIsHeldBackByTcp) {
  IoThreads io(2);
  // Small socket buffers on the server's side, so that what the kernel holds does not hide
  // what the client holds.
  tcp::acceptor acceptor(io.executor());
  acceptor.open(tcp::v4());
  acceptor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  auto const url = "nats://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  constexpr std::size_t chunk = 256 * 1024;
  constexpr std::size_t most = 64 * 1024 * 1024;
  std::optional<tcp::socket> kept;
  auto flood = [&]() -> asio::awaitable<std::size_t> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto socket = co_await accept_one(acceptor);
    socket.set_option(asio::socket_base::send_buffer_size(64 * 1024));
    co_await asio::async_write(socket, asio::buffer(info), use_tuple);
    std::string seen;
    while (seen.find("PING\r\n") == std::string::npos) {
      char buf[4096];
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) co_return 0;
      seen.append(buf, n);
    }
    std::string pings;
    while (pings.size() < chunk) pings += "PING\r\n";
    pings.insert(0, "PONG\r\n");
    std::size_t sent = 0;
    asio::steady_timer timer(socket.get_executor());
    while (sent < most) {
      // A chunk the client does not take within a second means it has stopped reading. The
      // first one it takes in any case (it answers the PINGs it holds), however busy the machine.
      timer.expires_after(sent == 0 ? 10s : 1s);
      auto done = co_await (asio::async_write(socket, asio::buffer(pings), use_tuple) ||
                            timer.async_wait(use_tuple));
      if (done.index() == 1) break;
      auto [ec, n] = std::get<0>(done);
      if (ec) break;
      sent += n;
      pings.erase(0, 6);  // the greeting's PONG went with the first chunk only
      pings += "PING\r\n";
    }
    kept.emplace(std::move(socket));
    co_return sent;
  };
  auto server = io.spawn(flood());

  Options options;
  options.timing.ping_interval = 1h;
  auto client = io.run(Client::connect(io.executor(), url, options));
  ASSERT_TRUE(client) << client.error().message;
  auto const sent = server.get(60s);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, most / 2) << "the client went on reading PINGs it could not answer";
  EXPECT_TRUE(client->connected()) << "holding back is not a failure of the connection";
  client->close();
}

// A listener that accepts and then says nothing: the attempt ends at its own time limit, or at
// once when the task waiting for it is aborted.
TEST(ScriptedServer, SilentServerTimesOutOrIsAbandoned) {
  IoThreads io(2);
  tcp::acceptor acceptor(io.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto const url = "nats://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::vector<tcp::socket> held;
  std::atomic<int> accepted{0};
  auto hold = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      held.push_back(co_await accept_one(acceptor));
      ++accepted;
    }
  };
  auto holding = io.spawn(hold());

  Options quick;
  quick.timing.connect_timeout = 100ms;
  auto timed_out = io.run(Client::connect(io.executor(), url, quick));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "timed out");

  Options patient;
  patient.timing.connect_timeout = 30s;
  auto pending = io.spawn(Client::connect(io.executor(), url, patient));
  // Abort only once the attempt is really waiting on the silent server, however loaded the machine.
  ASSERT_TRUE(wait_until(5s, [&] { return accepted.load() == 2; }));
  EXPECT_FALSE(pending.finished_within(100ms));
  auto const t0 = std::chrono::steady_clock::now();
  pending.abort();
  EXPECT_ANY_THROW(pending.get(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  holding.get(2s);
}

}  // namespace
}  // namespace norvel::nats
