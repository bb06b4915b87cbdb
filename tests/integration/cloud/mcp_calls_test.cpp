// The platform's tool calls reaching real MCP server processes through a running session: what a
// large call, a stuck server or an oversized result does to the other calls and to the reply.
#include "fixture.hpp"

#include "mcp/commands.hpp"
#include "mcp/manager.hpp"
#include "mcp/process.hpp"
#include "mcp/services.hpp"
#include "mcp/store.hpp"
#include "support/mcp_servers.hpp"
#include "support/paths.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace norvel::cloud::test {
namespace {

using ::testing::HasSubstr;

// The servers of the listing tests, each launched by `command` (an npx one names its package).
common::McpStore listing_store(std::string const& command) {
  common::McpStore store;
  for (auto name : {"huge", "small", "stopped"}) {
    common::McpConfig c;
    c.name = name;
    c.launch.command = command;
    if (command == "npx") c.launch.args = {std::string("@example/") + name};
    mcp::mcp_store_upsert(store, std::move(c));
  }
  return store;
}

// Pings `subject` every 20 ms from a peer of its own until stopped, then checks that every ping
// was answered within 1 s. A peer of its own: the one that hands over a 1 MiB snapshot answers
// only after it, and reading the snapshot in this process is the test's cost, not the link's.
class Pinger {
 public:
  Pinger(NatsServer const& server, std::string subject)
      : peer_(server.tcp_url(), server.token()), thread_([this, subject = std::move(subject)] {
          while (!done_) {
            auto const t0 = std::chrono::steady_clock::now();
            auto answer = peer_.call({{"op", "request"}, {"subject", subject}, {"timeout", 1000}});
            if (answer["ok"])
              times_.push_back(std::chrono::steady_clock::now() - t0);
            else
              failed_.push_back(std::move(answer));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~Pinger() { stop(); }

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void expect_each_answered_within_a_second() {
    stop();
    EXPECT_TRUE(failed_.empty()) << failed_.size() << " pings unanswered, the first: " << failed_.front().dump();
    ASSERT_GE(times_.size(), 3u);
    auto const slowest = *std::max_element(times_.begin(), times_.end());
    EXPECT_LT(slowest, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  }

 private:
  NodePeer peer_;
  std::atomic<bool> done_{false};
  std::vector<std::chrono::nanoseconds> times_;
  std::vector<json> failed_;
  std::thread thread_;  // last: it starts once the rest is built
};

// A publication's instances by name.
std::map<std::string, json> instances_by_name(json const& message) {
  auto const payload = json::parse(message["data"].get<std::string>());
  std::map<std::string, json> by_name;
  for (auto const& instance : payload["instances"]) by_name[instance["name"]] = instance;
  return by_name;
}

class McpCallsTest : public CloudTest {
 protected:
  void SetUp() override {
    mcp::McpServices s;
    s.timings.request_limit = 20s;
    s.sync_instances = []() -> boost::asio::awaitable<void> { co_return; };
    mcp::set_mcp_services(std::move(s));
  }
  void TearDown() override {
    // Ending the servers ends the calls still waiting on them.
    run(norvel::test::end_every_mcp_server());
    CloudTest::TearDown();
    mcp::set_mcp_services({});
  }

  // The fake server of the MCP tests, run with these options and started.
  void start_server(std::string name, std::vector<std::string> options) {
    common::McpConfig c;
    c.name = name;
    c.launch.command = "python3";
    c.launch.args.push_back(norvel::test::source_dir().string() + "/tests/fixtures/mcp/fake_server.py");
    for (auto& o : options) c.launch.args.push_back(std::move(o));
    auto started = run([](common::McpConfig c) -> boost::asio::awaitable<Result<void>> {
      auto manager = co_await mcp::lock_mcp_manager();
      auto name = c.name;
      if (auto r = mcp::register_server(*manager, std::move(c)); !r) co_return r.error();
      co_return co_await mcp::start_mcp(manager, name);
    }(std::move(c)));
    ASSERT_TRUE(started) << name << ": " << started.error().message;
  }

  std::shared_ptr<CloudLink> start_link(std::string const& name, NatsServer const& server, std::string secret) {
    return start_link(options(name, server), server, std::move(secret));
  }

  std::shared_ptr<CloudLink> start_link(CloudLink::Options o, NatsServer const& server, std::string secret) {
    auto const name = o.connection_name;
    auto link = make_link(std::move(o));
    auto const subject_secret = secret;
    sign_in(link, std::move(secret));
    if (!wait_running(link)) throw std::runtime_error("the session did not start");
    if (!wait_subscribed_on(server, name, "user." + subject_secret + ".*"))
      throw std::runtime_error("the session's subscription did not reach the server");
    return link;
  }

  static bool wait_subscribed_on(NatsServer const& server, std::string const& name, std::string const& subject) {
    return wait_until(step_limit, [&] {
      for (auto const& c : server.monitor("/connz?subs=1").value("connections", json::array())) {
        if (c.value("name", "") != name) continue;
        for (auto const& s : c.value("subscriptions_list", json::array()))
          if (s == subject) return true;
      }
      return false;
    });
  }
};

// A 10 MB call to a server that stopped reading keeps its place until its limit; meanwhile pings
// and small calls, built-in and to another server, are answered at once, time after time.
TEST_F(McpCallsTest, SmallCallsAndPingsPassALargeCallHeldByAServerThatStoppedReading) {
  ServerConfig config;
  config.max_payload = std::size_t{16} << 20;
  NatsServer server(config, pki_.get());
  NodePeer peer(server.tcp_url(), server.token());
  // It reads its handshake (initialize, initialized, tools/list) and nothing more.
  start_server("stuck", {"--tools=big", "--stop-reading-after=3"});
  start_server("quick", {"--tools=echo"});
  auto link = start_link("norvel-cloud-large", server, "L1");
  auto const file = dir_->path() / "small.txt";
  std::ofstream(file, std::ios::binary) << "small file\n";

  LogCapture log;
  json const large = {{"tool_name", "big"}, {"arguments", {{"data", std::string(std::size_t{10} << 20, 'x')}}}};
  ASSERT_TRUE(peer.call({{"op", "pub"}, {"subject", "user.L1.call_tool"}, {"data", large.dump()},
                         {"reply", "large.replies"}},
                        30s)["ok"]);
  ASSERT_TRUE(wait_log(log, "[CMD_TRACE]   Cache hit: tool 'big' → MCP 'stuck'")) << log.joined();

  auto timed = [&](std::string const& subject, std::string const& data) {
    auto const t0 = std::chrono::steady_clock::now();
    auto answer = peer.call({{"op", "request"}, {"subject", subject}, {"data", data}, {"timeout", 1000}});
    return std::make_pair(answer, std::chrono::steady_clock::now() - t0);
  };
  json const builtin = {{"tool_name", "read_file"}, {"arguments", {{"path", file.string()}}}};
  json const echo = {{"tool_name", "echo"}, {"arguments", {{"n", 1}}}};
  for (int round = 0; round < 3; ++round) {
    auto const [pong, ping_took] = timed("user.L1.ping", "");
    EXPECT_EQ(pong["data"], R"({"success":true,"pong":true})") << pong.dump();
    EXPECT_LT(ping_took, 1s);
    auto const [read, read_took] = timed("user.L1.call_tool", builtin.dump());
    ASSERT_TRUE(read["ok"]) << read.dump();
    EXPECT_THAT(read["data"].get<std::string>(), HasSubstr("small file"));
    EXPECT_LT(read_took, 1s);
    auto const [echoed, echo_took] = timed("user.L1.call_tool", echo.dump());
    ASSERT_TRUE(echoed["ok"]) << echoed.dump();
    EXPECT_THAT(echoed["data"].get<std::string>(), HasSubstr("isError"));
    EXPECT_LT(echo_took, 1s);
  }
  // The large call is still held: it has not been answered, only passed.
  EXPECT_FALSE(log.contains("[CMD_TRACE] ◀ NATS call_tool完成: tool=big")) << log.joined();
}

// The echo of a 600 KB argument is a reply of over 1.2 MB (the arguments come back with their
// raw copy); the server takes 1 MiB. The platform gets an error reply it can read, and the log
// says the reply could not go.
TEST_F(McpCallsTest, AResultOverTheServersPayloadLimitIsAnsweredWithAnError) {
  start_server("echoer", {"--tools=echo"});
  auto link = start_link("norvel-cloud-oversize", *server_, "O1");
  LogCapture log;
  json const call = {{"tool_name", "echo"}, {"arguments", {{"data", std::string(600 * 1024, 'y')}}}};
  auto const answer = request("user.O1.call_tool", call.dump());
  ASSERT_TRUE(answer["ok"]) << answer.dump().substr(0, 300);
  auto const reply = json::parse(answer["data"].get<std::string>());
  EXPECT_EQ(reply["success"], false);
  EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("Tool result too large to send"));
  EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("at most 1048576"));
  EXPECT_TRUE(wait_log(log, "[NATS] call_tool reply too large: tool=echo")) << log.joined();

  // A result that fits still goes as it is.
  json const small = {{"tool_name", "echo"}, {"arguments", {{"data", "z"}}}};
  auto const fits = json::parse(request("user.O1.call_tool", small.dump())["data"].get<std::string>());
  EXPECT_EQ(fits["isError"], false) << fits.dump();
}

// A server listing 100,000 tools and one with a 12 MB schema, beside a small one and a stopped one,
// on a server taking 1 MiB: the publication is cut to fit, the huge listing alone is cut and says
// so, and pings are answered within 1 s while snapshots are built and sent.
TEST_F(McpCallsTest, AHugeToolListingIsCutAndLeavesTheLinkAnswering) {
  auto huge = std::make_shared<std::vector<ToolDefinition>>();
  // Schemas on a few only: copying 100,000 of them is the test's own cost, not the link's.
  for (int i = 0; i < 100'000; ++i)
    huge->push_back({"tool_" + std::to_string(i), "does thing " + std::to_string(i),
                     i % 1000 == 0 ? std::optional<json>(json{{"type", "object"}}) : std::nullopt});
  huge->insert(huge->begin() + 10,
               ToolDefinition{"giant", "huge schema", json{{"description", std::string(12u << 20, 's')}}});
  auto o = options("norvel-cloud-listing", *server_);
  o.neighbours.mcp.load_mcp_store = [] { return listing_store("npx"); };
  o.neighbours.mcp.get_mcp_statuses = []() -> boost::asio::awaitable<std::map<std::string, std::string>> {
    co_return std::map<std::string, std::string>{{"huge", "running"}, {"small", "running"}, {"stopped", "stopped"}};
  };
  o.neighbours.mcp.list_tools = [huge](std::string name) -> boost::asio::awaitable<Result<std::vector<ToolDefinition>>> {
    if (name == "huge") co_return *huge;
    co_return std::vector<ToolDefinition>{{"read", "reads", json::object()}, {"write", std::nullopt, std::nullopt}};
  };
  auto const snapshots = peer_->subscribe("user.P1.sync_instances");
  LogCapture log;
  auto link = start_link(std::move(o), *server_, "P1");
  auto const first = peer_->next_message(snapshots, step_limit);

  // Pings all along while another snapshot is built and sent.
  Pinger pinger(*server_, "user.P1.ping");
  run(link->sync_instances());
  auto const last = peer_->next_message(snapshots, step_limit);
  pinger.expect_each_answered_within_a_second();

  ASSERT_TRUE(first && last) << log.joined();
  EXPECT_LE((*last)["data"].get<std::string>().size(), std::size_t{1} << 20);
  auto by_name = instances_by_name(*last);
  ASSERT_EQ(by_name.size(), 4u) << "every server is seen";
  EXPECT_FALSE(by_name["__builtin__"].contains("tools_omitted"));
  EXPECT_FALSE(by_name["__builtin__"]["tools"].empty());
  EXPECT_EQ(by_name["small"]["tools"].size(), 2u);
  EXPECT_FALSE(by_name["small"].contains("tools_omitted"));
  EXPECT_EQ(by_name["stopped"]["status"], "stopped");
  auto const& cut = by_name["huge"];
  ASSERT_TRUE(cut.contains("tools_omitted"));
  EXPECT_GT(cut["tools"].size(), 1000u) << "the cut keeps what fits";
  EXPECT_EQ(cut["tools"].size() + cut["tools_omitted"].get<std::size_t>(), 100'001u);
  EXPECT_EQ(cut["tools"][0]["name"], "tool_0") << "in the server's order";
  for (auto const& tool : cut["tools"]) EXPECT_NE(tool["name"], "giant");
  EXPECT_TRUE(log.contains("[NATS] sync_instances: 'huge' lists 100001 tools")) << log.joined().substr(0, 4000);
  EXPECT_TRUE(log.contains("[NATS] sync_instances published"));
}

// The same listing from a real server process, on the runtime the link runs on: a reply line of
// some 15 MB (100,000 tools and a 12 MiB schema, just under the client's line cap) is read and
// parsed at the start's handshake and again for the publication. Pings are answered within 1 s
// throughout, and the publication still shows every other server.
TEST_F(McpCallsTest, AHugeListingFromARealServerLeavesTheLinkAnswering) {
  start_server("small", {"--tools=read,write"});
  auto o = options("norvel-cloud-real-listing", *server_);
  o.neighbours.mcp.load_mcp_store = [] { return listing_store("python3"); };
  o.neighbours.mcp.get_mcp_statuses = []() -> boost::asio::awaitable<std::map<std::string, std::string>> {
    auto manager = co_await mcp::lock_mcp_manager();
    co_return mcp::mcp_status_texts(*manager);
  };
  o.neighbours.mcp.list_tools = [](std::string name) -> boost::asio::awaitable<Result<std::vector<ToolDefinition>>> {
    auto listed = co_await mcp::list_mcp_tools_cmd(std::move(name));
    if (!listed) co_return listed.error();
    std::vector<ToolDefinition> tools;
    for (auto& tool : *listed)
      tools.push_back({std::move(tool.name), std::move(tool.description), std::move(tool.input_schema)});
    co_return tools;
  };
  auto const snapshots = peer_->subscribe("user.R1.sync_instances");
  LogCapture log;
  auto link = start_link(std::move(o), *server_, "R1");
  (void)peer_->next_message(snapshots, step_limit);

  Pinger pinger(*server_, "user.R1.ping");
  // The start reads the listing once (its handshake), the publication once more.
  start_server("huge", {"--many-tools=100000," + std::to_string(std::size_t{12} << 20)});
  run(link->sync_instances());
  auto const last = peer_->next_message(snapshots, step_limit);
  pinger.expect_each_answered_within_a_second();

  ASSERT_TRUE(last) << log.joined().substr(0, 4000);
  EXPECT_LE((*last)["data"].get<std::string>().size(), std::size_t{1} << 20);
  auto by_name = instances_by_name(*last);
  ASSERT_EQ(by_name.size(), 4u) << "every server is seen";
  EXPECT_EQ(by_name["small"]["tools"].size(), 2u);
  EXPECT_EQ(by_name["stopped"]["status"], "stopped");
  auto const& cut = by_name["huge"];
  EXPECT_EQ(cut["status"], "running");
  ASSERT_TRUE(cut.contains("tools_omitted"));
  EXPECT_GT(cut["tools"].size(), 1000u);
  EXPECT_EQ(cut["tools"].size() + cut["tools_omitted"].get<std::size_t>(), 100'001u);
}

}  // namespace
}  // namespace norvel::cloud::test
