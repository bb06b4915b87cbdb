// Routing of tool calls: built-in tools first, then the indexed server, then a scan.
#include "mcp/call_tool.hpp"
#include "support/log_capture.hpp"
#include "unit/mcp/mcp_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>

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

}  // namespace
}  // namespace norvel::test
