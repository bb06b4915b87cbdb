// The session commands and the start and stop of a session, as far as no server is needed.
#include "nats_client/cloud_link.hpp"
#include "nats_client/session_commands.hpp"

#include "common/settings.hpp"
#include "common/user_manager.hpp"
#include "runtime/block_on.hpp"
#include "runtime/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/nats/wait.hpp"
#include "support/scoped_env.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvel::cloud {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::nats::wait_until;

std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class SessionTest : public ::testing::Test {
 protected:
  // The limit only has to pass for a server that never answers; a refused connection must fail on
  // its own well within it, however loaded the machine.
  std::shared_ptr<CloudLink> make_link(std::string url, std::chrono::milliseconds connect_timeout = 300ms) {
    CloudLink::Options o;
    o.runtime = &rt;
    o.server_url = [url] { return url; };
    o.auth_token = [] { return std::string("tok-Zq9-secret"); };
    o.timing.connect_timeout = connect_timeout;
    o.trust.web_roots = {};
    // Connect retries have tests of their own; here they would only add lines to the log.
    o.timing.connect_retry_min = o.timing.connect_retry_max = 1h;
    return CloudLink::create(std::move(o));
  }
  void SetUp() override { env.clear("SSL_CERT_FILE").clear("SSL_CERT_DIR"); }
  void TearDown() override { runtime::block_on(rt, common::clear_user_record()); }

  // Before the runtime, so that tasks still asleep on it are ended before it goes.
  runtime::FakeClock clock;
  runtime::Runtime rt;
  test::ScopedEnv env;
};

TEST_F(SessionTest, CommandsStoreReadAndClearTheUser) {
  auto link = make_link("nats://127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_TRUE(runtime::block_on(rt, get_current_user()).is_null());

  test::LogCapture log;
  SetUserArgs args{"42", std::string("ann"), std::string("tok-Zq9"), std::nullopt, std::string("")};
  EXPECT_TRUE(runtime::block_on(rt, set_current_user(link, args)).is_null());
  EXPECT_EQ(runtime::block_on(rt, get_current_user()).dump(),
            R"({"user_id":"42","username":"ann","token":"tok-Zq9","email":null,"nats_secret":""})");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[PluginCommands] 用户信息已设置: user_id=42, has_token=true",
                                                   "[PluginCommands] nats_secret 为空，跳过心跳启动"}));

  test::LogCapture cleared;
  EXPECT_TRUE(runtime::block_on(rt, clear_current_user(link)).is_null());
  EXPECT_TRUE(runtime::block_on(rt, get_current_user()).is_null());
  EXPECT_EQ(cleared.lines(), (std::vector<std::string>{"[PluginCommands] 用户信息已清除",
                                                       "[NATS] ensure_session_stopped 进入 (持锁)",
                                                       "[NATS] ensure_session_stopped: 会话本已停止"}));
}

TEST_F(SessionTest, SecretsThatAreNotOneSubjectTokenStartNothing) {
  auto link = make_link("nats://127.0.0.1:" + std::to_string(closed_port()));
  struct Case {
    std::optional<std::string> secret;
    std::string warning;
  };
  std::vector<Case> const cases = {
      {std::nullopt, "[PluginCommands] nats_secret 为空，跳过心跳启动"},
      {"", "[PluginCommands] nats_secret 为空，跳过心跳启动"},
      {"own.Zq9", "[PluginCommands] nats_secret 不是有效的主题片段，跳过心跳启动"},
      {"Zq9*", "[PluginCommands] nats_secret 不是有效的主题片段，跳过心跳启动"},
      {"Zq9 x", "[PluginCommands] nats_secret 不是有效的主题片段，跳过心跳启动"},
  };
  for (auto const& c : cases) {
    test::LogCapture log;
    runtime::block_on(rt, set_current_user(link, {"7", std::nullopt, std::string("tok-Zq9"), std::nullopt, c.secret}));
    auto const lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.joined();
    EXPECT_EQ(lines[1], c.warning);
    EXPECT_THAT(log.joined(), ::testing::Not(HasSubstr("Zq9"))) << "neither secret nor token is logged";
  }
  // A direct start with such a secret refuses as well.
  test::LogCapture log;
  runtime::block_on(rt, link->ensure_heartbeat_running("a.b"));
  EXPECT_TRUE(log.contains("[NATS] nats_secret 不是有效的主题片段，不启动会话")) << log.joined();
  EXPECT_FALSE(log.contains("[NATS] 开始连接 NATS"));
  EXPECT_FALSE(runtime::block_on(rt, link->session_state()));
}

TEST_F(SessionTest, ConnectFailuresLeaveNoSession) {
  boost::asio::io_context io;
  // Accepts connections at the TCP level and never says a word.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto const silent_port = silent.local_endpoint().port();
  auto const refused_port = closed_port();
  struct Case {
    std::string url;
    std::string error_line;
    std::chrono::milliseconds connect_timeout;
  };
  std::vector<Case> const cases = {
      {"nats://127.0.0.1:" + std::to_string(refused_port), "[NATS] 连接失败: [NATS] Connection failed: ", 30s},
      {"nats://127.0.0.1:" + std::to_string(silent_port), "[NATS] 连接失败: [NATS] Connection timeout", 300ms},
      // Credentials and query in the address never reach the log.
      {"wss://bob:pw-Zq9@127.0.0.1:" + std::to_string(refused_port) + "/nats/ws?auth=qs-Zq9",
       "[NATS] 连接失败: [NATS] Connection failed: invalid server address", 30s},
  };
  for (auto const& c : cases) {
    auto link = make_link(c.url, c.connect_timeout);
    runtime::block_on(rt, common::set_user_record({"7", {}, {}, {}, std::string("S1")}));
    test::LogCapture log;
    runtime::block_on(rt, link->ensure_heartbeat_running("S1"));
    EXPECT_THAT(log.lines().back(), ::testing::StartsWith(c.error_line)) << log.joined();
    EXPECT_FALSE(runtime::block_on(rt, link->session_state())) << c.url;
    EXPECT_FALSE(link->active_nats_client()) << c.url;
    EXPECT_THAT(log.joined(), ::testing::Not(HasSubstr("Zq9"))) << log.joined();
  }
  auto link = make_link("wss://bob:pw@127.0.0.1:1/nats/ws?auth=x#frag");
  test::LogCapture log;
  runtime::block_on(rt, link->ensure_heartbeat_running("S1"));
  EXPECT_TRUE(log.contains("[NATS] 开始连接 NATS: wss://***@127.0.0.1:1/nats/ws")) << log.joined();
}

TEST_F(SessionTest, DelayedSyncWaitsItsDelayFirst) {
  runtime::FakeClock clock;
  CloudLink::Options o;
  o.runtime = &rt;
  o.clock = &clock;
  auto link = CloudLink::create(std::move(o));
  test::LogCapture log;
  auto task = runtime::spawn(rt, "delayed", link->sync_instances_delayed());
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  clock.advance(1499ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1ms);
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[NATS] 无活跃连接，跳过 sync_instances"});
}

TEST(ConnectRetry, DelaysDoubleToADesktopsCapLessUpToAQuarter) {
  Timing const timing;
  struct Case {
    int attempt;
    double random;
    std::chrono::milliseconds delay;
  };
  std::vector<Case> const cases = {
      {1, 0.0, 1s},   {2, 0.0, 2s},    {3, 0.0, 3s},      {4, 0.0, 3s},
      {40, 0.0, 3s},  {1, 0.5, 875ms}, {1, 0.999, 751ms}, {4, 0.5, 2625ms},
  };
  for (auto const& c : cases)
    EXPECT_EQ(connect_retry_delay(timing, c.attempt, c.random), c.delay) << c.attempt << " " << c.random;
}

TEST_F(SessionTest, AFailedConnectIsRetriedOnTheClockUntilSignOut) {
  CloudLink::Options o;
  o.runtime = &rt;
  o.clock = &clock;
  // Each attempt builds its trust from nothing but a missing bundle: quick, and no environment.
  o.trust.system_bundle = "/nonexistent/bundle.pem";
  auto const url = "nats://127.0.0.1:" + std::to_string(closed_port());
  o.server_url = [url] { return url; };
  o.trust.web_roots = {};
  o.random = [] { return 0.0; };
  auto link = CloudLink::create(std::move(o));
  test::LogCapture log;
  runtime::block_on(rt, set_current_user(link, {"7", std::nullopt, std::nullopt, std::nullopt, std::string("S9")}));
  auto failures = [&] {
    std::size_t n = 0;
    for (auto const& l : log.lines()) n += l.rfind("[NATS] 连接失败: [NATS] Connection failed", 0) == 0;
    return n;
  };
  // The first attempt fails; the retry sleeps on the clock.
  ASSERT_TRUE(wait_until(30s, [&] { return failures() == 1 && clock.sleepers() == 1; })) << log.joined();
  EXPECT_TRUE(link->retrying());
  for (auto [attempt, delay] : {std::pair{1, 1000ms}, std::pair{2, 2000ms}, std::pair{3, 3000ms}}) {
    clock.advance(delay - 1ms);
    EXPECT_EQ(failures(), static_cast<std::size_t>(attempt)) << "attempt " << attempt << " is not due yet";
    clock.advance(1ms);
    ASSERT_TRUE(wait_until(30s, [&] { return failures() == static_cast<std::size_t>(attempt) + 1 && clock.sleepers() == 1; }))
        << log.joined();
    EXPECT_TRUE(log.contains(fmt::format("[NATS] 重试连接 (第 {} 次)", attempt)));
  }
  EXPECT_FALSE(runtime::block_on(rt, link->session_state()));

  // Sign-out ends the retry at once; time passing brings no further attempt.
  runtime::block_on(rt, clear_current_user(link));
  EXPECT_FALSE(link->retrying());
  ASSERT_TRUE(wait_until(30s, [&] { return clock.sleepers() == 0; }));
  clock.advance(1h);
  EXPECT_EQ(failures(), 4u);
  EXPECT_FALSE(log.contains("[NATS] 重试连接 (第 4 次)"));
}

TEST_F(SessionTest, ANetworkThatComesBackIsTriedAtOnceOncePerInterval) {
  CloudLink::Options o;
  o.runtime = &rt;
  o.clock = &clock;
  o.trust.system_bundle = "/nonexistent/bundle.pem";
  auto const url = "nats://127.0.0.1:" + std::to_string(closed_port());
  o.server_url = [url] { return url; };
  o.trust.web_roots = {};
  o.random = [] { return 0.0; };
  o.watch_network = false;
  auto link = CloudLink::create(std::move(o));
  test::LogCapture log;
  runtime::block_on(rt, set_current_user(link, {"7", std::nullopt, std::nullopt, std::nullopt, std::string("S9")}));
  auto failures = [&] {
    std::size_t n = 0;
    for (auto const& l : log.lines()) n += l.rfind("[NATS] 连接失败: [NATS] Connection failed", 0) == 0;
    return n;
  };
  ASSERT_TRUE(wait_until(30s, [&] { return failures() == 1 && clock.sleepers() == 1; })) << log.joined();

  // Word of the network: the waiting retry tries now, without the clock moving, and waits again
  // from the start of its backoff.
  link->network_available();
  ASSERT_TRUE(wait_until(30s, [&] { return failures() == 2 && clock.sleepers() == 1; })) << log.joined();
  EXPECT_TRUE(log.contains("[NATS] 网络已变化，立即重试连接"));
  EXPECT_TRUE(log.contains("[NATS] 重试连接 (第 1 次)"));
  auto changes = [&] {
    std::size_t n = 0;
    for (auto const& l : log.lines()) n += l == "[NATS] 网络已变化，立即重试连接";
    return n;
  };
  // More word within the interval is the same change.
  link->network_available();
  link->network_available();
  EXPECT_EQ(changes(), 1u);
  // The retry's own wait starts its backoff over: 1 s.
  clock.advance(999ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1ms);
  ASSERT_TRUE(wait_until(30s, [&] { return failures() == 3 && clock.sleepers() == 1; })) << log.joined();
  // Word a second after the last counts again.
  link->network_available();
  EXPECT_EQ(changes(), 2u);
  ASSERT_TRUE(wait_until(30s, [&] { return failures() == 4 && clock.sleepers() == 1; })) << log.joined();

  // Signed out: word of the network starts nothing.
  runtime::block_on(rt, clear_current_user(link));
  clock.advance(1h);
  link->network_available();
  EXPECT_FALSE(link->retrying());
  EXPECT_EQ(changes(), 2u);
  EXPECT_EQ(failures(), 4u);
}

TEST_F(SessionTest, TheRetryEndsByItselfWhenNobodyIsSignedInAnyMore) {
  CloudLink::Options o;
  o.runtime = &rt;
  o.clock = &clock;
  // Each attempt builds its trust from nothing but a missing bundle: quick, and no environment.
  o.trust.system_bundle = "/nonexistent/bundle.pem";
  auto const url = "nats://127.0.0.1:" + std::to_string(closed_port());
  o.server_url = [url] { return url; };
  o.trust.web_roots = {};
  auto link = CloudLink::create(std::move(o));
  test::LogCapture log;
  runtime::block_on(rt, set_current_user(link, {"7", std::nullopt, std::nullopt, std::nullopt, std::string("S9")}));
  ASSERT_TRUE(wait_until(30s, [&] { return link->retrying() && clock.sleepers() == 1; })) << log.joined();
  // The record goes without a stop of the session (as a kick leaves it, only the other way round).
  runtime::block_on(rt, common::clear_user_record());
  clock.advance(1min);
  ASSERT_TRUE(wait_until(30s, [&] { return !link->retrying(); }));
  EXPECT_TRUE(log.contains("[NATS] 无已登录用户或 nats_secret，停止重试连接")) << log.joined();
  EXPECT_FALSE(log.contains("[NATS] 重试连接 (第 1 次)"));
}

TEST(NatsToken, EnvironmentOverridesTheBuiltInSetting) {
  std::string const fallback(common::settings::default_nats_token);
  ASSERT_EQ(fallback.size(), 32u);
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {std::nullopt, fallback},
      {"", fallback},
      {"\xff\xfe", fallback},
      {" padded ", " padded "},
      {"tok", "tok"},
  };
  for (auto const& c : cases) {
    test::ScopedEnv env;
    env.set("NATS_TOKEN", c.env);
    EXPECT_EQ(nats_token(), c.expected);
  }
}

}  // namespace
}  // namespace norvel::cloud
