// The link on a cluster of nats-servers: losing the node it is connected to moves it to another
// within seconds, a list of addresses whose first ones are down starts on the one that is up,
// and a long outage is served again soon after the server is back. Waits that are the client's
// own run on a fake clock, so a 30 s outage takes no 30 s.
#include "fixture.hpp"

#include "nats/client.hpp"
#include "nats/jetstream.hpp"
#include "runtime/fake_clock.hpp"
#include "support/nats/nats_cluster.hpp"
#include "support/nats/ports.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace norvel::cloud::test {
namespace {

using norvel::test::nats::NatsCluster;
using SteadyClock = std::chrono::steady_clock;

std::size_t lines_with(LogCapture const& log, std::string const& needle) {
  std::size_t n = 0;
  for (auto const& l : log.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

// Links reached over wss:// with the test CA trusted through SSL_CERT_FILE.
class LinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("norvel-cloud-cluster");
    pki_ = std::make_unique<TestPki>(dir_->path());
    ::setenv("SSL_CERT_FILE", pki_->ca_file().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    ::setenv("XDG_CONFIG_HOME", (dir_->path() / "config").c_str(), 1);
  }
  static void TearDownTestSuite() {
    pki_.reset();
    dir_.reset();
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  void TearDown() override {
    for (auto& link : links_) run(link->ensure_session_stopped());
    run(common::clear_user_record());
  }

  CloudLink::Options options(std::string name, std::string url) {
    CloudLink::Options o;
    o.runtime = &rt_;
    o.connection_name = std::move(name);
    o.server_url = [url = std::move(url)] { return url; };
    o.auth_token = [] { return std::string("norvel-test-token"); };
    o.watch_network = false;
    o.timing.heartbeat_interval = 250ms;
    o.timing.active_client_check_step = 1ms;
    o.timing.active_client_checks = 2000;
    o.trust.web_roots = {};
    return o;
  }
  std::shared_ptr<CloudLink> make_link(CloudLink::Options o) {
    links_.push_back(CloudLink::create(std::move(o)));
    return links_.back();
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return runtime::block_on(rt_, std::move(aw));
  }
  void sign_in(std::shared_ptr<CloudLink> const& link, std::string secret, std::string user) {
    run(set_current_user(link, {std::move(user), std::string("ann"), std::string("tok-1"), std::nullopt,
                                std::move(secret)}));
  }
  bool wait_running(std::shared_ptr<CloudLink> const& link, std::chrono::milliseconds timeout = 60s) {
    return wait_until(timeout, [&] {
      auto s = run(link->session_state());
      return s && s->running && s->rpc_task && s->heartbeat_task && s->force_logout_task;
    });
  }
  // A request through a client of our own on `url`: the reply's text, or the error's.
  std::string request_on(std::string const& url, std::string const& token, std::string const& subject) {
    nats::Options o;
    o.token = token;
    auto client = run(nats::Client::connect(rt_.executor(), url, std::move(o)));
    if (!client) return client.error().message;
    auto reply = run(client->request(subject, "", 2000ms));
    client->close();
    return reply ? reply->payload : reply.error().message;
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<TestPki> pki_;
  // Before the runtime, so that tasks still asleep on it end before it goes.
  runtime::FakeClock clock_;
  runtime::Runtime rt_{[] {
    runtime::Runtime::Options o;
    o.worker_threads = 3;
    return o;
  }()};
  std::vector<std::shared_ptr<CloudLink>> links_;
};

class ClusterTest : public LinkTest {
 protected:
  static void SetUpTestSuite() {
    LinkTest::SetUpTestSuite();
    cluster_ = std::make_unique<NatsCluster>(3, "norvel-test-token", pki_.get());
    make_platform_bucket();
    // The platform's side sits on the node that no test stops.
    peer_ = std::make_unique<NodePeer>(cluster_->tcp_url(2), cluster_->token());
  }
  static void TearDownTestSuite() {
    peer_.reset();
    cluster_.reset();
    LinkTest::TearDownTestSuite();
  }

  // A node a test stopped is started again by the next test of the suite, not after each one:
  // a run of one test (as ctest runs them) pays nothing for a cluster it then throws away.
  void SetUp() override {
    bool restarted = false;
    for (std::size_t i = 0; i < cluster_->size(); ++i) {
      restarted = restarted || !cluster_->running(i);
      cluster_->start(i);
    }
    if (restarted) {
      ASSERT_TRUE(cluster_->wait_formed(60s));
    }
  }

  // The platform's presence bucket, replicated on all three nodes, as the platform keeps it.
  static void make_platform_bucket() {
    runtime::Runtime rt;
    auto made = runtime::block_on(rt, []() -> boost::asio::awaitable<Result<void>> {
      nats::Options o;
      o.token = cluster_->token();
      auto client = co_await nats::Client::connect(co_await boost::asio::this_coro::executor, cluster_->tcp_url(0), o);
      if (!client) co_return client.error();
      nats::JetStream js(*client);
      auto config = nats::kv_stream_config({.bucket = "user_presence", .max_age = std::chrono::seconds(12)});
      config["num_replicas"] = 3;
      auto created = co_await js.api("STREAM.CREATE.KV_user_presence", config.dump());
      client->close();
      if (!created) co_return created.error();
      co_return ok();
    }());
    if (!made) throw std::runtime_error("the R3 presence bucket was not made: " + made.error().message);
  }

  // One JetStream call through the platform's node: its answer, or the error's text.
  template <class F>
  json on_platform_node(F call) {
    return run([](F f) -> boost::asio::awaitable<json> {
      nats::Options o;
      o.token = cluster_->token();
      auto client = co_await nats::Client::connect(co_await boost::asio::this_coro::executor, cluster_->tcp_url(2), o);
      if (!client) co_return json(client.error().message);
      nats::JetStream js(*client);
      auto answer = co_await f(js);
      client->close();
      co_return answer ? *answer : json(answer.error().message);
    }(std::move(call)));
  }

  // The stream behind the presence bucket, as the servers describe it.
  json bucket_stream() {
    return on_platform_node([](nats::JetStream& js) { return js.stream_info("KV_user_presence"); });
  }

  // The node that leads the presence bucket's stream, once it is not the platform's own node.
  std::size_t bucket_leader_off_the_platform_node() {
    for (int tries = 0; tries < 20; ++tries) {
      std::string leader;
      wait_until(20s, [&] {
        leader = stream_leader();
        return !leader.empty();
      });
      if (leader == "n0") return 0;
      if (leader == "n1") return 1;
      on_platform_node([](nats::JetStream& js) { return js.api("STREAM.LEADER.STEPDOWN.KV_user_presence", ""); });
      wait_until(20s, [&] {
        auto const now = stream_leader();
        return !now.empty() && now != leader;
      });
    }
    throw std::runtime_error("the presence bucket's leader stayed on the platform's node");
  }

  // The server name of the bucket's stream leader; empty while it has none.
  std::string stream_leader() {
    auto const info = bucket_stream();
    if (!info.is_object() || !info.contains("cluster") || !info["cluster"].is_object()) return {};
    return info["cluster"].value("leader", std::string());
  }

  static std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // The platform's side: a request through its own node; the reply's text, or none.
  static std::optional<std::string> platform_request(std::string const& subject, std::string const& data,
                                                     int timeout_ms) {
    auto reply = peer_->call({{"op", "request"}, {"subject", subject}, {"data", data}, {"timeout", timeout_ms}});
    if (!reply.value("ok", false)) return std::nullopt;
    return reply["data"].get<std::string>();
  }

  static inline std::unique_ptr<NatsCluster> cluster_;
  static inline std::unique_ptr<NodePeer> peer_;
};

// The connected node is the one that leads the presence bucket, so that its death also leaves
// the bucket without a leader for a moment: ping and call_tool are answered through another node
// within seconds, and the presence entry, at its real heartbeat and lifetime, never lapses: it is
// renewed about as soon as the bucket takes writes again.
TEST_F(ClusterTest, LosingTheConnectedNodeMovesTheSessionToAnotherWithinSeconds) {
  std::string const name = "norvel-cloud-failover";
  auto const leader = bucket_leader_off_the_platform_node();
  auto o = options(name, cluster_->ws_url(leader));
  o.timing = Timing{};
  o.timing.active_client_check_step = 1ms;
  o.timing.active_client_checks = 2000;
  o.neighbours.call_tool = [](std::string tool, json arguments) -> boost::asio::awaitable<Result<json>> {
    co_return json{{"tool", tool}, {"x", arguments.value("x", 0)}};
  };
  auto link = make_link(std::move(o));
  LogCapture log;
  sign_in(link, "CL1", "u-cluster");
  ASSERT_TRUE(wait_running(link)) << log.joined();
  // The platform's bucket is only opened, never made again over its replicas.
  EXPECT_TRUE(log.contains("[NATS_DIAG] connect.step=kv_open_ok bucket=user_presence")) << log.joined();
  EXPECT_FALSE(log.contains("kv_create_ok"));
  auto const stream = bucket_stream();
  EXPECT_EQ(stream["config"]["num_replicas"], 3) << stream.dump();

  // The node named in the configuration announced the other two.
  ASSERT_TRUE(wait_until(20s, [&] {
    auto client = link->active_nats_client();
    return client && client->servers().size() == 3;
  })) << log.joined();
  ASSERT_EQ(cluster_->node_of(name), std::optional<std::size_t>(leader));
  ASSERT_TRUE(wait_until(20s, [&] { return platform_request("user.CL1.ping", "", 500).has_value(); }));
  auto const before =
      peer_->call({{"op", "kv_get"}, {"bucket", "user_presence"}, {"key", "u-cluster"}}).value("revision", std::uint64_t{0});
  ASSERT_GT(before, 0u);

  // Once the node is gone, peers of their own: on each node left, one puts a probe entry every 50 ms
  // or so, the first it stores telling when the bucket took writes again through that node (its
  // send time, an early bound; a node learns where the new leader is only through its routes);
  // another reads our entry from any replica every 100 ms or so, its age at each read and when
  // it was first renewed.
  struct Watch {
    std::mutex mu;
    bool missing = false;
    std::int64_t oldest = 0;
    std::map<std::size_t, std::int64_t> accepted;  // by node
    std::optional<std::int64_t> renewed;
  } watch;
  std::atomic<bool> watched{false};
  std::map<std::size_t, std::unique_ptr<NodePeer>> probers;
  for (std::size_t node = 0; node < cluster_->size(); ++node)
    if (node != leader) probers[node] = std::make_unique<NodePeer>(cluster_->tcp_url(node), cluster_->token());
  NodePeer reader(cluster_->tcp_url(2), cluster_->token());
  cluster_->stop(leader);
  auto const lost = SteadyClock::now();
  auto const lost_ms = wall_ms();
  std::vector<std::thread> watching;
  for (auto& [node, prober] : probers)
    watching.emplace_back([&, node = node, prober = prober.get()] {
      while (!watched) {
        // A put is a publication on the entry's subject that the stream's leader acknowledges.
        auto const sent = wall_ms();
        auto const probe = prober->call(
            {{"op", "request"}, {"subject", "$KV.user_presence.probe"}, {"data", "x"}, {"timeout", 300}});
        if (probe.value("ok", false) && probe.value("data", std::string()).find("\"seq\"") != std::string::npos) {
          std::lock_guard lock(watch.mu);
          watch.accepted.emplace(node, sent);
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  watching.emplace_back([&] {
    while (!watched) {
      auto const r = reader.call(
          {{"op", "kv_direct_get"}, {"bucket", "user_presence"}, {"key", "u-cluster"}, {"timeout", 300}});
      if (r.value("ok", false)) {
        std::lock_guard lock(watch.mu);
        if (r["value"].is_null()) {
          watch.missing = true;
        } else {
          auto const created = r.value("created_ms", std::int64_t{0});
          watch.oldest = std::max(watch.oldest, wall_ms() - created);
          if (!watch.renewed && r.value("revision", std::uint64_t{0}) > before && created >= lost_ms)
            watch.renewed = created;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  struct Join {
    std::vector<std::thread>& threads;
    std::atomic<bool>& done;
    ~Join() {
      done = true;
      for (auto& t : threads) t.join();
    }
  } join{watching, watched};
  std::optional<std::string> pong;
  ASSERT_TRUE(wait_until(30s, [&] { return (pong = platform_request("user.CL1.ping", "", 500)).has_value(); }))
      << log.joined();
  auto const pinged = SteadyClock::now() - lost;
  EXPECT_EQ(*pong, R"({"success":true,"pong":true})");
  auto const tool = platform_request("user.CL1.call_tool", R"({"tool_name":"echo_tool","arguments":{"x":7}})", 5000);
  auto const called = SteadyClock::now() - lost;
  ASSERT_TRUE(tool);
  EXPECT_EQ(json::parse(*tool), (json{{"tool", "echo_tool"}, {"x", 7}}));
  RecordProperty("ping_after_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(pinged).count()));
  RecordProperty("call_tool_after_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(called).count()));
  EXPECT_LT(pinged, 5s) << "ping answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(pinged).count()
                        << " ms";
  EXPECT_LT(called, 5s) << "call_tool answered after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(called).count() << " ms";
  auto const now_on = cluster_->node_of(name);
  EXPECT_TRUE(now_on && *now_on != leader) << log.joined();

  // Watched until a second past our renewal and the bucket's first accepted write through our
  // node since the loss: our entry never missing, never as old as its lifetime, renewed about as
  // soon as the bucket took writes from where we are.
  ASSERT_TRUE(now_on);
  ASSERT_TRUE(wait_until(60s, [&] {
    std::lock_guard lock(watch.mu);
    return watch.accepted.count(*now_on) && watch.renewed &&
           wall_ms() > std::max(watch.accepted[*now_on], *watch.renewed) + 1000;
  })) << log.joined();
  std::lock_guard lock(watch.mu);
  auto const accepted = watch.accepted[*now_on];
  RecordProperty("presence_oldest_ms", std::to_string(watch.oldest));
  RecordProperty("renewed_after_writes_ms", std::to_string(*watch.renewed - accepted));
  RecordProperty("writes_after_loss_ms", std::to_string(accepted - lost_ms));
  EXPECT_FALSE(watch.missing) << log.joined();
  EXPECT_LT(watch.oldest, 12'000);
  EXPECT_LT(*watch.renewed - accepted, 1'500)
      << "renewed " << *watch.renewed - accepted << " ms after the bucket took writes through node " << *now_on
      << "\n"
      << log.joined();
}

// A node that freezes with its sockets open (SIGSTOP) is noticed by the keep-alive and left for
// another: ping is answered again within 20 s.
TEST_F(ClusterTest, AFrozenNodeIsLeftWithinSeconds) {
  std::string const name = "norvel-cloud-frozen";
  auto o = options(name, cluster_->ws_url(0));
  o.timing.client = Timing{}.client;
  auto link = make_link(std::move(o));
  LogCapture log;
  sign_in(link, "CL5", "u-frozen");
  ASSERT_TRUE(wait_running(link)) << log.joined();
  ASSERT_TRUE(wait_until(20s, [&] {
    auto client = link->active_nats_client();
    return client && client->servers().size() == 3;
  })) << log.joined();
  ASSERT_TRUE(wait_until(20s, [&] { return platform_request("user.CL5.ping", "", 500).has_value(); }));
  ASSERT_EQ(cluster_->node_of(name), std::optional<std::size_t>(0)) << log.joined();

  cluster_->freeze(0);
  struct Thaw {
    NatsCluster& cluster;
    ~Thaw() {
      cluster.thaw(0);
      cluster.stop(0);  // started afresh by the next test, with its routes
    }
  } thaw{*cluster_};
  auto const frozen = SteadyClock::now();
  ASSERT_TRUE(wait_until(40s, [&] { return platform_request("user.CL5.ping", "", 500).has_value(); })) << log.joined();
  auto const left = SteadyClock::now() - frozen;
  // Answered through another node, not by node 0 continued from outside the test.
  EXPECT_TRUE(cluster_->frozen(0)) << "node 0 was no longer stopped when the ping was answered";
  RecordProperty("ping_after_freeze_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
  EXPECT_LT(left, 20s) << std::chrono::duration_cast<std::chrono::milliseconds>(left).count() << " ms";
  EXPECT_TRUE(log.contains("stale connection")) << log.joined();
}

using ServerListTest = LinkTest;

TEST_F(ServerListTest, AListWhoseFirstServersAreDownStartsOnTheNextOne) {
  // A server of its own: with two of three nodes down a cluster's JetStream has no quorum.
  NatsServer server(ServerConfig{}, pki_.get());
  // Down: free ports below the range outgoing connections take theirs from, so nothing answers.
  auto const down = norvel::test::nats::restartable_ports(2);
  auto const url = "wss://127.0.0.1:" + std::to_string(down[0]) + ", wss://127.0.0.1:" + std::to_string(down[1]) +
                   "," + server.ws_url();
  auto link = make_link(options("norvel-cloud-third", url));
  LogCapture log;
  sign_in(link, "CL2", "u-third");
  ASSERT_TRUE(wait_running(link)) << log.joined();
  EXPECT_EQ(lines_with(log, "[NATS] 连接失败"), 0u) << log.joined();
  auto const connz = server.monitor("/connz");
  bool listed = false;
  for (auto const& c : connz.value("connections", json::array())) listed = listed || c.value("name", "") == "norvel-cloud-third";
  EXPECT_TRUE(listed) << connz.dump();
  EXPECT_EQ(request_on(server.tcp_url(), server.token(), "user.CL2.ping"), R"({"success":true,"pong":true})");
}

// Two servers that accept and never say a word, first in the list: each gets its share of the
// connect limit, and the session starts on the third well within it.
TEST_F(ServerListTest, AListWhoseFirstServersHangStartsOnTheNextOne) {
  NatsServer server(ServerConfig{}, pki_.get());
  // Listening and never accepting: the kernel completes each connection, nobody answers it.
  boost::asio::io_context io;
  auto const loopback = boost::asio::ip::make_address("127.0.0.1");
  boost::asio::ip::tcp::acceptor first(io, {loopback, 0}), second(io, {loopback, 0});
  auto const url = "wss://127.0.0.1:" + std::to_string(first.local_endpoint().port()) + ",wss://127.0.0.1:" +
                   std::to_string(second.local_endpoint().port()) + "," + server.ws_url();
  auto o = options("norvel-cloud-after-hung", url);
  o.timing.connect_timeout = Timing{}.connect_timeout;
  auto link = make_link(std::move(o));
  LogCapture log;
  auto const asked = SteadyClock::now();
  sign_in(link, "CL6", "u-hung");
  ASSERT_TRUE(wait_running(link)) << log.joined();
  auto const started = SteadyClock::now() - asked;
  RecordProperty("started_after_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(started).count()));
  EXPECT_LT(started, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(started).count() << " ms";
  EXPECT_EQ(lines_with(log, "[NATS] 连接失败"), 0u) << "the first connect found it: " << log.joined();
  EXPECT_EQ(request_on(server.tcp_url(), server.token(), "user.CL6.ping"), R"({"success":true,"pong":true})");
}

// The fake clock is moved from one of the client's waits to the next while the server is away,
// 30 s in all; once the server is back, what it takes to serve again is the client's last wait
// (fake) plus the reconnection itself (real).
class OutageTest : public LinkTest {
 protected:
  struct Served {
    std::chrono::milliseconds wait{0};       // the client's own wait after the server was ready
    std::chrono::milliseconds reconnect{0};  // from the end of that wait to the first answer
  };
  // `attempts` counts the failed attempts so far; `waiting` says whether the client now waits on
  // the clock; `delay` is its n-th wait.
  template <class Attempts, class Waiting, class Delay>
  Served outage(NatsServer& server, Attempts attempts, Waiting waiting, Delay delay, std::string const& secret) {
    std::chrono::milliseconds elapsed{0}, ready{-1};
    for (std::size_t n = 1;; ++n) {
      if (!wait_until(60s, [&] { return attempts() >= n && waiting(); })) throw std::runtime_error("no wait began");
      if (ready.count() < 0 && elapsed >= 30s) {
        server.start();
        ready = elapsed;
      }
      auto const d = delay(n);
      clock_.advance(d);
      elapsed += std::chrono::duration_cast<std::chrono::milliseconds>(d);
      if (ready.count() < 0) continue;
      auto const woke = SteadyClock::now();
      if (!wait_until(60s, [&] {
            return request_on(server.tcp_url(), server.token(), "user." + secret + ".ping") ==
                   R"({"success":true,"pong":true})";
          }))
        throw std::runtime_error("not served again");
      return {elapsed - ready, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - woke)};
    }
  }
};

TEST_F(OutageTest, AServerDownBeforeSignInServesWithinSecondsOfBeingBack) {
  NatsServer server(ServerConfig{}, pki_.get());
  server.stop();
  auto o = options("norvel-cloud-outage-start", server.ws_url());
  o.clock = &clock_;
  o.random = [] { return 0.0; };
  Timing const timing = o.timing;
  auto link = make_link(std::move(o));
  LogCapture log;
  sign_in(link, "CL3", "u-outage");
  auto const served = outage(
      server, [&] { return lines_with(log, "[NATS] 连接失败: [NATS] Connection failed"); },
      [&] { return clock_.sleepers() == 1; }, [&](std::size_t n) { return connect_retry_delay(timing, int(n), 0.0); },
      "CL3");
  RecordProperty("wait_ms", std::to_string(served.wait.count()));
  RecordProperty("reconnect_ms", std::to_string(served.reconnect.count()));
  EXPECT_LE(served.wait, timing.connect_retry_max);
  EXPECT_LT(served.wait + served.reconnect, 5s) << "wait " << served.wait.count() << " ms, reconnection "
                                                << served.reconnect.count() << " ms";
  EXPECT_TRUE(wait_running(link)) << log.joined();
}

TEST_F(OutageTest, AServerLostDuringTheSessionServesWithinSecondsOfBeingBack) {
  NatsServer server(ServerConfig{}, pki_.get());
  auto o = options("norvel-cloud-outage-session", server.ws_url());
  o.clock = &clock_;
  o.random = [] { return 0.0; };
  // One heartbeat tick at the start and no more, so that the clock's sleepers are the
  // heartbeat's and the reconnection's.
  o.timing.heartbeat_interval = 1h;
  Timing const timing = o.timing;
  auto link = make_link(std::move(o));
  LogCapture log;
  sign_in(link, "CL4", "u-outage");
  ASSERT_TRUE(wait_running(link)) << log.joined();
  ASSERT_EQ(request_on(server.tcp_url(), server.token(), "user.CL4.ping"), R"({"success":true,"pong":true})");
  // A connection the server ends sooner than this after its handshake is tried again only after
  // a wait; this one has served for a while.
  std::this_thread::sleep_for(timing.client.stable_connection);
  server.stop();
  auto const served = outage(
      server, [&] { return lines_with(log, "[NATS] reconnection attempt"); },
      [&] { return clock_.sleepers() == 2; },
      [&](std::size_t n) { return nats::reconnect_delay(timing.client, int(n), 0.0); }, "CL4");
  RecordProperty("wait_ms", std::to_string(served.wait.count()));
  RecordProperty("reconnect_ms", std::to_string(served.reconnect.count()));
  EXPECT_LE(served.wait, timing.client.reconnect_delay_max);
  EXPECT_LT(served.wait + served.reconnect, 5s) << "wait " << served.wait.count() << " ms, reconnection "
                                                << served.reconnect.count() << " ms";
  EXPECT_TRUE(log.contains("[NATS] Event::Connected，触发 on_nats_connected")) << log.joined();
}

}  // namespace
}  // namespace norvel::cloud::test
