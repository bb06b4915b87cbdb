// A session that comes about without the page's help, a sign-out that never waits for a tool
// call, servers that refuse subjects, and a server trusted through the built-in web roots only.
#include "fixture.hpp"

#include "nats/client.hpp"
#include "runtime/async_mutex.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>

#include <atomic>

namespace norvel::cloud::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class ResilienceTest : public CloudTest {
 protected:
  CloudLink::Options quick_retries(CloudLink::Options o) {
    o.timing.connect_retry_min = 20ms;
    o.timing.connect_retry_max = 100ms;
    // The test CA alone: every attempt builds its trust again.
    o.trust.web_roots = {};
    return o;
  }
  // A request of the platform's, through a client of our own on `url`.
  json ping(std::string const& url, std::string const& secret) {
    nats::Options o;
    o.token = server_->token();
    auto client = run(nats::Client::connect(rt_.executor(), url, std::move(o)));
    if (!client) return client.error().message;
    auto reply = run(client->request("user." + secret + ".ping", "", 5000ms));
    client->close();
    if (!reply) return reply.error().message;
    return reply->payload;
  }
};

TEST_F(ResilienceTest, AFailedFirstConnectIsRetriedUntilTheServerIsBack) {
  NatsServer server(ServerConfig{}, pki_.get());
  server.stop();
  auto link = make_link(quick_retries(options("norvel-cloud-retry", server)));
  LogCapture log;
  sign_in(link, "K3");
  // Several attempts fail while the server is away; the page is not asked again.
  ASSERT_TRUE(wait_log(log, "[NATS] 重试连接 (第 3 次)", 60s)) << log.joined();
  EXPECT_FALSE(run(link->session_state()));
  EXPECT_TRUE(link->retrying());

  server.start();
  ASSERT_TRUE(wait_running(link, 60s)) << log.joined();
  EXPECT_EQ(ping(server.tcp_url(), "K3"), json(R"({"success":true,"pong":true})"));
  EXPECT_TRUE(wait_until(5s, [&] { return !link->retrying(); }));
  run(link->ensure_session_stopped());
}

TEST_F(ResilienceTest, AClientThatWasOfflineTakesTheSessionOverWhenItComesBack) {
  auto const snapshots = peer_->subscribe("user.K5.sync_instances");
  PageEvents pages_a, pages_b;
  std::atomic<bool> a_online{false};
  auto oa = quick_retries(options("norvel-cloud-a-offline", *server_));
  auto const dead = "nats://127.0.0.1:" + std::to_string(closed_port());
  oa.server_url = [&a_online, dead, live = server_->ws_url()] { return a_online ? live : dead; };
  oa.neighbours.emit_to_pages = pages_a.emitter();
  auto a = make_link(std::move(oa));
  auto ob = options("norvel-cloud-b-online", *server_);
  ob.neighbours.emit_to_pages = pages_b.emitter();
  auto b = make_link(std::move(ob));

  LogCapture log;
  sign_in(a, "K5");
  ASSERT_TRUE(wait_log(log, "[NATS] 重试连接 (第 1 次)", 60s)) << log.joined();
  // B signs in while A cannot hear its kick.
  sign_in(b, "K5");
  ASSERT_TRUE(wait_running(b)) << log.joined();
  ASSERT_TRUE(peer_->next_message(snapshots, 10s)) << "B's on-connect steps are done";
  EXPECT_TRUE(pages_a.events().empty());

  a_online = true;
  ASSERT_TRUE(wait_running(a, 60s)) << log.joined();
  // A's announcement ends B's session; A keeps its own.
  ASSERT_TRUE(pages_b.wait_for_count(1, 10s)) << log.joined();
  EXPECT_EQ(pages_b.events()[0].first, "force_logout");
  EXPECT_TRUE(wait_until(10s, [&] { return !run(b->session_state()); }));
  EXPECT_TRUE(pages_a.events().empty());
  ASSERT_TRUE(peer_->next_message(snapshots, 10s)) << "A's on-connect steps are done";
  EXPECT_EQ(request("user.K5.ping")["data"], R"({"success":true,"pong":true})");
  EXPECT_TRUE(run(a->session_state()));
}

TEST_F(ResilienceTest, SignOutDoesNotWaitForASnapshotHeldUpByAToolCall) {
  // The MCP manager's lock, held for the whole of a long tool call. Shared with the link, whose
  // snapshot may still be on its way out after the test's last look.
  struct Mcp {
    runtime::AsyncMutex lock;
    std::atomic<int> status_calls{0};
  };
  auto mcp = std::make_shared<Mcp>();
  auto o = options("norvel-cloud-busy-mcp", *server_);
  o.neighbours.mcp.get_mcp_statuses = [mcp]() -> boost::asio::awaitable<std::map<std::string, std::string>> {
    ++mcp->status_calls;
    auto held = co_await mcp->lock.lock();
    co_return std::map<std::string, std::string>{};
  };
  auto link = make_link(std::move(o));
  LogCapture log;
  sign_in(link, "K6");
  ASSERT_TRUE(wait_running(link)) << log.joined();
  ASSERT_TRUE(wait_log(log, "[NATS] sync_instances published")) << log.joined();

  auto tool_call = mcp->lock.try_lock();
  ASSERT_TRUE(tool_call);
  auto const before = mcp->status_calls.load();
  // The page hands the same user over again: only a snapshot, which now waits for the lock.
  sign_in(link, "K6");
  ASSERT_TRUE(wait_until(10s, [&] { return mcp->status_calls.load() > before; }));
  ASSERT_TRUE(wait_log(log, "[NATS] 会话已运行且 secret 相同，仅触发 sync_instances"));

  // The sign-out completes while the tool call still holds the lock.
  run(clear_current_user(link));
  EXPECT_FALSE(run(link->session_state()));
  EXPECT_TRUE(tool_call->owns_lock());
  EXPECT_EQ(mcp->lock.waiters(), 1u) << "the snapshot is still waiting";
  tool_call->unlock();
  // The held-up snapshot ends by itself; there is no session to publish on any more.
  EXPECT_TRUE(wait_until(10s, [&] { return mcp->lock.waiters() == 0 && mcp->lock.try_lock(); }));
}

// A snapshot gathered for one user while another signs in goes out on the first user's own
// connection: the new user's connection never carries it.
TEST_F(ResilienceTest, ASnapshotHeldUpAcrossAUserSwitchLeavesOnItsOwnConnection) {
  struct Mcp {
    runtime::AsyncMutex lock;
    std::atomic<bool> hold_next{false};
    std::atomic<int> held{0};
  };
  auto mcp = std::make_shared<Mcp>();
  std::string const name = "norvel-cloud-switch";
  auto o = options(name, *server_);
  o.timing.heartbeat_interval = 1h;  // one put per session, so each connection's messages can be counted
  o.neighbours.mcp.get_mcp_statuses = [mcp]() -> boost::asio::awaitable<std::map<std::string, std::string>> {
    if (mcp->hold_next.exchange(false)) {
      ++mcp->held;
      auto released = co_await mcp->lock.lock();
    }
    co_return std::map<std::string, std::string>{};
  };
  auto link = make_link(std::move(o));
  auto const old_snapshots = peer_->subscribe("user.SW1.sync_instances");
  auto const new_snapshots = peer_->subscribe("user.SW2.sync_instances");
  LogCapture log;
  sign_in(link, "SW1", "u-old");
  ASSERT_TRUE(wait_running(link)) << log.joined();
  ASSERT_TRUE(peer_->next_message(old_snapshots, 10s)) << log.joined();

  auto blocked = mcp->lock.try_lock();
  ASSERT_TRUE(blocked);
  mcp->hold_next = true;
  sign_in(link, "SW1", "u-old");
  ASSERT_TRUE(wait_until(10s, [&] { return mcp->held.load() == 1; })) << log.joined();
  sign_in(link, "SW2", "u-new");
  ASSERT_TRUE(peer_->next_message(new_snapshots, 60s)) << log.joined();
  ASSERT_TRUE(wait_log(log, "heartbeat.reconnect_put_ok key=u-new")) << log.joined();

  // Messages each of the two connections has sent, oldest connection first.
  auto sent = [&] {
    std::vector<std::int64_t> out;
    for (auto const& c : server_->monitor("/connz?state=all&sort=cid").value("connections", json::array()))
      if (c.value("name", "") == name) out.push_back(c.value("in_msgs", std::int64_t{0}));
    return out;
  };
  auto const before = sent();
  ASSERT_EQ(before.size(), 2u);
  blocked->unlock();
  auto const held = peer_->next_message(old_snapshots, 10s);
  ASSERT_TRUE(held) << log.joined();
  EXPECT_EQ(json::parse((*held)["data"].get<std::string>())["user_id"], "u-old");
  // The server's monitor lists a connection's counts a moment after its messages arrive, and a
  // closed one once it has noted the close.
  std::vector<std::int64_t> after;
  wait_until(5s, [&] {
    after = sent();
    return after.size() == 2u && after[0] == before[0] + 1;
  });
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0] + 1) << "the first user's connection carried it";
  EXPECT_EQ(after[1], before[1]) << "the new user's connection did not";
  EXPECT_FALSE(peer_->next_message(new_snapshots, 200ms));
}

TEST_F(ResilienceTest, RefusedSubjectsNeverPutTheSecretInTheLog) {
  // Connections without credentials become a user who may neither publish snapshots nor hear kicks.
  ServerConfig config;
  config.token.clear();
  config.extra = R"(authorization {
  users: [ { user: "desk", password: "unused-pw", permissions: {
    publish: { deny: ["user.*.sync_instances"] }, subscribe: { deny: ["user.*.force_logout"] } } } ]
}
no_auth_user: "desk")";
  NatsServer server(config, pki_.get());
  auto o = options("norvel-cloud-refused", server);
  o.auth_token = [] { return std::string(); };
  auto link = make_link(std::move(o));
  std::string const secret = "Zq9Fv2Secret";
  LogCapture log;
  sign_in(link, secret);
  ASSERT_TRUE(wait_running(link)) << log.joined();
  // Both refusals came back from the server and were logged.
  ASSERT_TRUE(wait_until(10s, [&] {
    return log.contains("Permissions Violation for Publish to \"user.***.sync_instances\"") &&
           log.contains("Permissions Violation for Subscription to \"user.***.force_logout\"");
  })) << log.joined();
  run(clear_current_user(link));
  auto const all = log.joined();
  for (std::size_t at = 0; at + 4 <= secret.size(); ++at)
    EXPECT_THAT(all, Not(HasSubstr(secret.substr(at, 4)))) << "fragment " << secret.substr(at, 4);
}

TEST_F(ResilienceTest, TheBuiltInWebRootsVerifyAServerWhenTheSystemStoreIsEmpty) {
  // A server whose certificate chains to the root the test build added to the built-in set.
  auto const root_dir = norvel::test::binary_dir() / "test_web_root";
  TempDir dir("norvel-web-root-pki");
  TestPki web_pki(dir.path(), {root_dir / "root.pem", root_dir / "root.key"});
  NatsServer server(ServerConfig{}, &web_pki);
  auto const empty = dir.path() / "empty.pem";
  std::ofstream(empty).flush();
  norvel::test::ScopedEnv env;
  env.set("SSL_CERT_FILE", empty.string()).clear("SSL_CERT_DIR");

  struct Case {
    std::string name;
    bool built_in;
  };
  for (auto const& c : {Case{"norvel-cloud-web-roots", true}, Case{"norvel-cloud-no-roots", false}}) {
    SCOPED_TRACE(c.name);
    auto o = options(c.name, server);
    if (!c.built_in) o.trust.web_roots = {};
    auto link = make_link(std::move(o));
    LogCapture log;
    sign_in(link, "K7");
    if (c.built_in) {
      ASSERT_TRUE(wait_running(link)) << log.joined();
      EXPECT_TRUE(log.contains("[NATS_TLS] 系统证书库未提供任何证书，将仅依赖内置 Web 根证书"));
    } else {
      ASSERT_TRUE(wait_log(log, "[NATS] 连接失败: [NATS] Connection failed: TLS handshake failed")) << log.joined();
      EXPECT_FALSE(run(link->session_state()));
    }
    run(link->ensure_session_stopped());
  }
}

}  // namespace
}  // namespace norvel::cloud::test
