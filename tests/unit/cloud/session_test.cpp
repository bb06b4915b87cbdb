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
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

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

// Loopback servers of the test's own, on a thread of their own: a hung one accepts and never says
// a word; a refusing one greets, reads the CONNECT and turns the token down.
class LoopbackServers {
 public:
  enum class Kind { hung, refusing };
  explicit LoopbackServers(std::vector<Kind> kinds) : kinds_(std::move(kinds)) {
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      acceptors_.emplace_back(io_, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
      accept(i);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServers() {
    io_.stop();
    thread_.join();
  }
  std::string urls() const {
    std::string list;
    for (auto const& a : acceptors_)
      list += (list.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(a.local_endpoint().port());
    return list;
  }
  // The server of each connection accepted so far, in order.
  std::vector<std::size_t> accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  using Socket = std::shared_ptr<boost::asio::ip::tcp::socket>;
  void accept(std::size_t i) {
    acceptors_[i].async_accept([this, i](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      {
        std::lock_guard lock(mutex_);
        accepted_.push_back(i);
      }
      auto held = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
      held_.push_back(held);
      if (kinds_[i] == Kind::refusing) refuse(held);
      accept(i);
    });
  }
  static void refuse(Socket socket) {
    static std::string const info =
        R"(INFO {"server_id":"REFUSING","proto":1,"max_payload":1048576,"auth_required":true})"
        "\r\n";
    boost::asio::async_write(*socket, boost::asio::buffer(info), [socket](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      auto read = std::make_shared<std::string>();
      boost::asio::async_read_until(*socket, boost::asio::dynamic_buffer(*read), "\r\n",
                                    [socket, read](boost::system::error_code ec, std::size_t) {
                                      if (ec) return;
                                      static std::string const refusal = "-ERR 'Authorization Violation'\r\n";
                                      boost::asio::async_write(*socket, boost::asio::buffer(refusal),
                                                               [socket](boost::system::error_code, std::size_t) {
                                                                 boost::system::error_code ignored;
                                                                 socket->close(ignored);
                                                               });
                                    });
    });
  }

  boost::asio::io_context io_;
  std::vector<Kind> kinds_;
  std::deque<boost::asio::ip::tcp::acceptor> acceptors_;
  std::vector<Socket> held_;  // io thread only
  mutable std::mutex mutex_;
  std::vector<std::size_t> accepted_;  // guarded by mutex_
  std::thread thread_;
};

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
  // A link on the test's clock with no randomness in its waits; each attempt builds its trust
  // from nothing but a missing bundle: quick, and no environment.
  CloudLink::Options clocked_options(std::string url) {
    CloudLink::Options o;
    o.runtime = &rt;
    o.clock = &clock;
    o.trust.system_bundle = "/nonexistent/bundle.pem";
    o.server_url = [url = std::move(url)] { return url; };
    o.trust.web_roots = {};
    o.random = [] { return 0.0; };
    return o;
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
  auto o = clocked_options("nats://127.0.0.1:" + std::to_string(closed_port()));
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

// A refused token can only change on the server's side: it is tried again after half a minute,
// then ever less often, not at the pace of a network fault.
TEST_F(SessionTest, ARefusedTokenIsTriedAgainAfterLongerWaits) {
  LoopbackServers servers({LoopbackServers::Kind::refusing});
  auto o = clocked_options(servers.urls());
  o.auth_token = [] { return std::string("tok-refused"); };
  o.watch_network = false;
  auto link = CloudLink::create(std::move(o));
  test::LogCapture log;
  runtime::block_on(rt, set_current_user(link, {"7", std::nullopt, std::nullopt, std::nullopt, std::string("S9")}));
  auto refusals = [&] {
    std::size_t n = 0;
    for (auto const& l : log.lines()) n += l == "[NATS] 连接失败: [NATS] Connection failed: authorization violation";
    return n;
  };
  ASSERT_TRUE(wait_until(30s, [&] { return refusals() == 1 && clock.sleepers() == 1; })) << log.joined();
  struct Step {
    std::size_t before;
    std::chrono::milliseconds wait;
  };
  for (auto const step : {Step{1, 30s}, Step{2, 60s}, Step{3, 120s}}) {
    // The ordinary retries (1 s to 3 s) and all but the last moment of the wait bring nothing.
    clock.advance(3s);
    clock.advance(step.wait - 3s - 1ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(servers.accepted().size(), step.before) << log.joined();
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1ms);
    ASSERT_TRUE(wait_until(30s, [&] { return refusals() == step.before + 1 && clock.sleepers() == 1; }))
        << log.joined();
    EXPECT_EQ(servers.accepted().size(), step.before + 1);
  }
  EXPECT_THAT(log.joined(), ::testing::Not(HasSubstr("tok-refused")));
  runtime::block_on(rt, clear_current_user(link));
  EXPECT_FALSE(link->retrying());
}

// Servers that accept and never answer: a connect cut short by the link's limit leaves the next
// to begin with the server after the last one it reached, so a list whose first servers hang
// does not cost every retry the same wait at the same server.
TEST_F(SessionTest, AConnectCutShortLeavesTheNextToBeginAtTheFollowingServer) {
  using Kind = LoopbackServers::Kind;
  LoopbackServers servers({Kind::hung, Kind::hung, Kind::hung});
  auto o = clocked_options(servers.urls());
  o.watch_network = false;
  // A share of 30 s of real time per server: each connect reaches one server before the test
  // cuts it on the link's clock.
  o.timing.connect_timeout = 90s;
  auto link = CloudLink::create(std::move(o));
  test::LogCapture log;
  runtime::block_on(rt, set_current_user(link, {"7", std::nullopt, std::nullopt, std::nullopt, std::string("S9")}));
  auto timeouts = [&] {
    std::size_t n = 0;
    for (auto const& l : log.lines()) n += l.rfind("[NATS] 连接失败: [NATS] Connection timeout", 0) == 0;
    return n;
  };
  std::vector<std::size_t> expected;
  std::vector<std::chrono::milliseconds> const retry_waits = {0ms, 1s, 2s, 3s};
  for (std::size_t k = 0; k < 4; ++k) {
    if (k > 0) clock.advance(retry_waits[k]);
    expected.push_back(k % 3);
    ASSERT_TRUE(wait_until(30s, [&] { return servers.accepted() == expected && clock.sleepers() == 1; }))
        << "connect " << k << "\n"
        << log.joined();
    clock.advance(90s);
    ASSERT_TRUE(wait_until(30s, [&] { return timeouts() == k + 1 && clock.sleepers() == 1; })) << log.joined();
  }
  runtime::block_on(rt, clear_current_user(link));
}

TEST_F(SessionTest, ANetworkThatComesBackIsTriedAtOnceOncePerInterval) {
  auto o = clocked_options("nats://127.0.0.1:" + std::to_string(closed_port()));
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
  auto link = CloudLink::create(clocked_options("nats://127.0.0.1:" + std::to_string(closed_port())));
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
