// Routing of tool calls: built-in tools first, then the indexed server, then a scan.
#include "mcp/call_tool.hpp"
#include "mcp/commands.hpp"
#include "mcp/supervision.hpp"
#include "support/log_capture.hpp"
#include "runtime/task.hpp"
#include "unit/mcp/mcp_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>

#include <algorithm>

namespace norvel::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RoutingTest : public McpTest {
 protected:
  mcp::ToolCallResult route(std::string tool, json args) { return run(mcp::run_tool_call(std::move(tool), std::move(args))); }
  std::string echoed(mcp::ToolCallResult const& r) {
    EXPECT_TRUE(r.success) << r.error.value_or("");
    return r.result ? (*r.result)["content"][0]["text"].get<std::string>() : "";
  }
  void crash_and_notice(std::string const& server) {
    (void)route("crash", json::object());  // answered by whichever server the index names
    ASSERT_TRUE(wait_until([&] {
      return with_manager([&](mcp::McpManager& m) { return mcp::mcp_status_texts(m).at(server) == "stopped"; });
    }));
  }
};

TEST_F(RoutingTest, BuiltinToolsWinWithoutTouchingTheManager) {
  auto const rec = temp_.path() / "shadow.jsonl";
  ASSERT_TRUE(register_and_start(fake_config("shadow", {"--tools=read_file", "--record=" + rec.string()})));
  LogCapture log;
  auto finished = run([]() -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto held = co_await mcp::lock_mcp_manager();
    auto& clock = runtime::system_clock();
    json args = json::object();
    args["file_path"] = "/nonexistent/x";
    auto outcome = co_await (mcp::call_tool("read_file", std::move(args)) || clock.sleep_for(std::chrono::seconds(10)));
    co_return outcome.index() == 0;
  }());
  EXPECT_TRUE(finished) << "the built-in route waited for the manager's lock";
  EXPECT_TRUE(log.contains("[CMD_TRACE]   路由到内置工具: read_file"));
  for (auto const& line : file_lines(rec)) EXPECT_THAT(line, ::testing::Not(HasSubstr("tools/call")));
}

TEST_F(RoutingTest, IndexedServerGetsTheArgumentsUnchanged) {
  ASSERT_TRUE(register_and_start(fake_config("a", {"--tools=echo,fail"})));
  LogCapture log;
  json args = {{"_SYS_FLOW_ID", "f"}, {"__trace_id", "t-1"}, {"x", 1}};
  EXPECT_EQ(echoed(route("echo", args)), R"({"_SYS_FLOW_ID": "f", "__trace_id": "t-1", "x": 1})");
  EXPECT_TRUE(log.contains("[CMD_TRACE] ▶ mcp::call_tool: tool=echo, trace=t-1"));
  EXPECT_TRUE(log.contains("[CMD_TRACE]   Cache hit: tool 'echo' → MCP 'a'"));
  EXPECT_THAT(log.lines().back(), StartsWith("[CMD_TRACE] ◀ 外部MCP完成: tool=echo, 耗时="));

  // A result the tool marks as an error is still a call that came back.
  auto marked = route("fail", json::object());
  EXPECT_TRUE(marked.success);
  EXPECT_EQ((*marked.result)["isError"], true);
  EXPECT_EQ(mcp::to_json(route("Echo", json::object())).at("error"), "Tool 'Echo' not found in any running MCP instance");
  EXPECT_EQ(route("", json::object()).error, "Tool '' not found in any running MCP instance");
}

TEST_F(RoutingTest, AStaleIndexFallsThroughToTheScanWhichRebuildsIt) {
  ASSERT_TRUE(register_and_start(fake_config("a", {"--tools=search,only_a"})));
  ASSERT_TRUE(register_and_start(fake_config("b", {"--tools=search,crash"})));
  EXPECT_EQ(with_manager([](mcp::McpManager& m) { return m.tool_index.at("search"); }), "b");
  crash_and_notice("b");
  // b's process is gone but its entries stay until the scan finds the tool elsewhere.
  EXPECT_EQ(with_manager([](mcp::McpManager& m) { return m.tool_index.at("search"); }), "b");

  LogCapture log;
  EXPECT_EQ(echoed(route("search", json{{"q", "x"}})), R"({"q": "x"})");
  EXPECT_TRUE(log.contains("[CMD_TRACE]   Cache miss for 'search', scanning..."));
  EXPECT_TRUE(log.contains("[CMD_TRACE]   Found 'search' in MCP 'a' (via scan)"));
  EXPECT_TRUE(log.contains("[MCP] 'a' tool index rebuilt: 2 tools"));
  EXPECT_EQ(with_manager([](mcp::McpManager& m) { return m.tool_index.at("search"); }), "a");
}

TEST_F(RoutingTest, ABusyClientIsPassedOverAndNoRunningServerIsSaidSo) {
  ASSERT_TRUE(register_and_start(fake_config("a", {"--tools=search"})));
  with_manager([](mcp::McpManager& m) { return m.tool_index.erase("search"); });
  auto busy = run([]() -> boost::asio::awaitable<mcp::ToolCallResult> {
    mcp::ClientHandle client;
    {
      auto manager = co_await mcp::lock_mcp_manager();
      client = mcp::get_client(*manager, "a");
    }
    auto held = co_await client->lock.lock();
    co_return co_await mcp::run_tool_call("search", json::object());
  }());
  EXPECT_EQ(busy.error, "Tool 'search' not found in any running MCP instance");

  ASSERT_TRUE(run([]() -> boost::asio::awaitable<Result<void>> {
    auto manager = co_await mcp::lock_mcp_manager();
    co_return co_await mcp::stop_mcp(*manager, "a");
  }()));
  EXPECT_EQ(route("search", json::object()).error, "No running MCP instances available");
}

// A time in the background, then how long a status query takes while the foreground waits on a
// server.
boost::asio::awaitable<std::chrono::steady_clock::duration> status_query_time() {
  co_await runtime::system_clock().sleep_for(std::chrono::milliseconds(300));
  auto const asked = std::chrono::steady_clock::now();
  (void)co_await mcp::get_mcp_status_cmd();
  co_return std::chrono::steady_clock::now() - asked;
}

TEST_F(RoutingTest, AStuckServerHoldsUpNeitherTheManagerNorItsOwnRecovery) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Duration = std::chrono::steady_clock::duration;
  // Room for the interpreter to start on a loaded machine: the same limit bounds the handshake.
  timings_.request_limit = std::chrono::seconds(8);
  apply_services();

  // It answers its handshake, then reads nothing more: a 1 MiB call cannot be written.
  ASSERT_TRUE(register_and_start(fake_config("deaf", {"--tools=echo", "--stop-reading-after=3"})));
  auto const first_pid = with_manager([](mcp::McpManager& m) { return m.servers.at("deaf").child->pid(); });
  auto const called = std::chrono::steady_clock::now();
  json large = json::object();
  large["blob"] = std::string(1 << 20, 'x');
  auto [outcome, query] = run([](json args) -> boost::asio::awaitable<std::tuple<mcp::ToolCallResult, Duration>> {
    std::string tool = "echo";
    co_return co_await (mcp::run_tool_call(std::move(tool), std::move(args)) && status_query_time());
  }(std::move(large)));
  auto const took = std::chrono::steady_clock::now() - called;
  EXPECT_EQ(outcome.error, "Failed to write to stdin: timed out after 8000 ms");
  EXPECT_LT(took, std::chrono::seconds(8) + std::chrono::seconds(20));
  EXPECT_LT(query, std::chrono::seconds(1));
  // The half-written server is not used again: its process was ended, and the watchdog starts a
  // fresh one.
  EXPECT_EQ(run(mcp::run_watchdog_pass()), std::vector<std::string>{"deaf"});
  auto const [second_pid, state] = with_manager([](mcp::McpManager& m) {
    auto const& s = m.servers.at("deaf");
    return std::make_pair(s.child->pid(), s.state);
  });
  EXPECT_NE(second_pid, first_pid);
  EXPECT_EQ(state, mcp::McpServerState::Running);

  // A start whose handshake gets no answer does not keep the manager either.
  ASSERT_TRUE(with_manager([&](mcp::McpManager& m) {
    return bool(mcp::register_server(m, fake_config("mute", {"--hang-on=initialize"})));
  }));
  auto [started, start_query] = run([]() -> boost::asio::awaitable<std::tuple<Result<void>, Duration>> {
    auto start = []() -> boost::asio::awaitable<Result<void>> {
      auto manager = co_await mcp::lock_mcp_manager();
      std::string name = "mute";
      co_return co_await mcp::start_mcp(manager, std::move(name));
    };
    co_return co_await (start() && status_query_time());
  }());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "initialize failed: Request timeout");
  EXPECT_LT(start_query, std::chrono::seconds(1));
}

// Each call's limit counts from when it was made: calls queued behind others to the same server
// end within their own limit, whether they are routed or made directly from the page.
TEST_F(RoutingTest, ACallsLimitCountsFromTheCallQueueingIncluded) {
  using Clock = std::chrono::steady_clock;
  timings_.request_limit = std::chrono::seconds(3);
  ASSERT_TRUE(register_and_start(fake_config("busy", {"--tools=sleep"})));
  apply_services();  // the short limit only for the calls, not for the start on a loaded machine
  struct Ended {
    std::string outcome;
    Clock::duration took;
  };
  auto timed = [](boost::asio::awaitable<mcp::ToolCallResult> call) -> boost::asio::awaitable<Ended> {
    auto const asked = Clock::now();
    auto r = co_await std::move(call);
    co_return Ended{r.success ? "ok" : r.error.value_or(""), Clock::now() - asked};
  };
  std::vector<runtime::TaskHandle<Ended>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(runtime::spawn(rt_, "call", timed(mcp::run_tool_call("sleep", json{{"seconds", 1.2}}))));
  std::vector<std::string> outcomes;
  for (auto& c : calls) {
    auto ended = c.wait();
    ASSERT_TRUE(ended);
    EXPECT_LT(ended->took, std::chrono::seconds(4)) << ended->outcome;
    outcomes.push_back(ended->outcome);
  }
  // Four calls of 1.2 s each, served one at a time in whichever order they reach the server: at
  // most two fit in 3 s, and those that could not be served say so.
  auto const served = std::count(outcomes.begin(), outcomes.end(), "ok");
  EXPECT_GE(served, 1);
  EXPECT_LE(served, 2);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "Request timeout"), 4 - served);

  // A call behind one that outlasts its limit at a server that does not answer in time.
  auto slow = runtime::spawn(rt_, "slow", timed(mcp::run_tool_call("sleep", json{{"seconds", 30}})));
  ASSERT_TRUE(wait_until([&] {
    return with_manager([](mcp::McpManager& m) { return m.servers.at("busy").client->lock.try_lock() == std::nullopt; });
  }));
  auto const asked = Clock::now();
  auto direct = run(mcp::call_mcp_tool_cmd("busy", "sleep", json{{"seconds", 0}}));
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(4));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "Request timeout");
  EXPECT_EQ(slow.wait()->outcome, "Request timeout");
}

}  // namespace
}  // namespace norvel::test
