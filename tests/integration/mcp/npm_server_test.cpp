// A published MCP server from npm, run with node from the test peers, listed and called end to end.
#include "mcp/call_tool.hpp"
#include "mcp/supervision.hpp"
#include "support/log_capture.hpp"
#include "unit/mcp/mcp_fixture.hpp"

#include <gmock/gmock.h>
#include "support/paths.hpp"

namespace norvel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;

class NpmServerTest : public McpTest {
 protected:
  static fs::path server_script() {
    return norvel::test::source_dir() / "tests/peers/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
  }
};

TEST_F(NpmServerTest, FilesystemServerListsAndAnswersThroughTheRouter) {
  ASSERT_TRUE(fs::exists(server_script())) << "run `npm ci` in tests/peers";
  auto const allowed = temp_.path() / "allowed";
  fs::create_directories(allowed);
  std::ofstream(allowed / "note.txt") << "hello from the peer\n";

  common::McpConfig c;
  c.name = "files";
  c.launch.command = "node";
  c.launch.args = {server_script().string(), allowed.string()};
  auto started = register_and_start(c);
  ASSERT_TRUE(started) << started.error().message;

  auto tools = run(mcp::list_tools("files"));
  ASSERT_TRUE(tools) << tools.error().message;
  std::vector<std::string> names;
  for (auto const& t : *tools) {
    names.push_back(t.name);
    EXPECT_TRUE(t.input_schema && (*t.input_schema)["type"] == "object") << t.name;
  }
  EXPECT_THAT(names, Contains("read_text_file"));
  EXPECT_THAT(names, Contains("list_allowed_directories"));

  LogCapture log;
  auto read = run(mcp::run_tool_call("read_text_file", json{{"path", (allowed / "note.txt").string()}}));
  ASSERT_TRUE(read.success) << read.error.value_or("");
  EXPECT_EQ((*read.result)["content"][0]["text"], "hello from the peer\n");
  EXPECT_TRUE(log.contains("[CMD_TRACE]   Cache hit: tool 'read_text_file' → MCP 'files'"));

  // The server's own refusal comes back as a result that says it is an error.
  auto outside = run(mcp::run_tool_call("read_text_file", json{{"path", "/etc/hostname"}}));
  ASSERT_TRUE(outside.success) << outside.error.value_or("");
  EXPECT_EQ((*outside.result)["isError"], true);

  // A name both the server and the built-in tools have goes to the built-in tool.
  (void)run(mcp::run_tool_call("read_file", json{{"path", (allowed / "note.txt").string()}}));
  EXPECT_TRUE(log.contains("[CMD_TRACE]   路由到内置工具: read_file"));

  EXPECT_EQ(run(mcp::get_mcp_statuses()).at("files"), "running");
}

}  // namespace
}  // namespace norvel::test
