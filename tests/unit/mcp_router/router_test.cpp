// The tool-call router in front of the built-in tools: token injection, routing, outcomes.
#include "mcp/call_tool.hpp"

#include "common/user_manager.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace norvel::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends tool calls through token injection, routing and the built-in dispatch, and checks the
// resulting arguments, JSON and log lines. The signed-in user is held outside the fixture: sign_in
// sets it, the injection reads it, and TearDown clears it so that no test inherits another's user.
// Asynchronous calls are run to their end by block_on on the fixture's runtime.
class RouterTest : public ::testing::Test {
 protected:
  void sign_in(std::string id, std::string token) {
    common::UserInfo user;
    user.user_id = std::move(id);
    user.token = std::move(token);
    runtime::block_on(rt, common::set_user_record(std::move(user)));
  }
  void TearDown() override { runtime::block_on(rt, common::clear_user_record()); }
  runtime::Runtime rt;
};

TEST_F(RouterTest, TokenIsInjectedOnlyForTheSignedInCaller) {
  struct Case {
    json args;
    json expected;
    std::string log;  // "" when nothing is logged
  };
  // The token is added to an object that has no token key yet, unless a string caller id names
  // someone else. A key holding null or "" counts as present and is kept. The caller id 5 is not a
  // string, so it does not block the injection, and values that are not objects pass through
  // unchanged.
  std::vector<Case> const signed_in = {
      {json::object(), {{"_SYS_AUTH_TOKEN", "tok-1"}}, ""},
      {{{"x", 1}}, {{"x", 1}, {"_SYS_AUTH_TOKEN", "tok-1"}}, ""},
      {{{"_SYS_AUTH_TOKEN", nullptr}}, {{"_SYS_AUTH_TOKEN", nullptr}}, ""},
      {{{"_SYS_AUTH_TOKEN", ""}}, {{"_SYS_AUTH_TOKEN", ""}}, ""},
      {{{"_SYS_CALLER_ID", "u1"}}, {{"_SYS_CALLER_ID", "u1"}, {"_SYS_AUTH_TOKEN", "tok-1"}}, ""},
      {{{"_SYS_CALLER_ID", 5}}, {{"_SYS_CALLER_ID", 5}, {"_SYS_AUTH_TOKEN", "tok-1"}}, ""},
      {{{"_SYS_CALLER_ID", "u2"}},
       {{"_SYS_CALLER_ID", "u2"}},
       R"([AUTH] caller_id=u2 ≠ my_user_id=Some("u1"), skip token injection)"},
      {"text", "text", ""},
      {json::array({1}), json::array({1}), ""},
  };
  sign_in("u1", "tok-1");
  for (auto const& c : signed_in) {
    // A new capture for each case keeps earlier lines out, so an empty expectation also proves
    // that the case logged nothing.
    LogCapture log;
    EXPECT_EQ(mcp::inject_system_params(c.args), c.expected) << c.args.dump();
    EXPECT_EQ(log.joined(), c.log.empty() ? "" : c.log + "\n") << c.args.dump();
  }

  runtime::block_on(rt, common::clear_user_record());
  LogCapture log;
  EXPECT_EQ(mcp::inject_system_params(json::object()), json::object());
  EXPECT_EQ(mcp::inject_system_params({{"_SYS_CALLER_ID", "u2"}}), json({{"_SYS_CALLER_ID", "u2"}}));
  // Exactly one line is expected from the two calls: with nobody signed in, a call without a
  // caller id is left alone silently, and only the named caller is logged as a mismatch.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[AUTH] caller_id=u2 ≠ my_user_id=None, skip token injection"});
}

TEST_F(RouterTest, AToolNoBuiltinOffersIsAnsweredWithoutRunningServers) {
  // Names that match no built-in tool, here also an empty and a capitalised one, go on to the
  // servers. With none running, the failure comes back as an ordinary result.
  for (auto name : {"some_mcp_tool", "", "Read_file"}) {
    auto result = runtime::block_on(rt, mcp::run_tool_call(name, json::object()));
    EXPECT_EQ(mcp::to_json(result).dump(), R"({"error":"No running MCP instances available","result":null,"success":false})")
        << name;
  }
}

TEST_F(RouterTest, BuiltinToolsGoThroughTheDispatch) {
  // Records of the call land in a scratch configuration folder.
  auto const scratch = std::filesystem::temp_directory_path() / ("norvel-router-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(scratch / "allowed");
  ::setenv("XDG_CONFIG_HOME", scratch.c_str(), 1);

  // The allowed folders travel as JSON text inside a string argument, hence the dump below. Only
  // the scratch subfolder is writable, so /etc/hostname is refused for its path, whatever the diff
  // holds.
  json dirs = json::array({{{"path", (scratch / "allowed").string()}, {"write", true}}});
  json args = {{"file_path", "/etc/hostname"},
               {"diff", "x"},
               {"_SYS_FLOW_ID", "router-flow"},
               {"_SYS_SECURITY_DIRS", dirs.dump()},
               {"__trace_id", "42"}};
  LogCapture log;
  auto outcome = runtime::block_on(rt, mcp::call_tool("edit_file", args));
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error().message, StartsWith("[路径约束] 目标路径不在允许的目录内（需要 write 权限）"));
  auto const lines = log.lines();
  // Must stop the test on a short log, because front() and back() need a line to refer to.
  ASSERT_GE(lines.size(), 3u) << log.joined();
  EXPECT_EQ(lines.front(), "[CMD_TRACE] ▶ mcp::call_tool: tool=edit_file, trace=42");
  EXPECT_TRUE(log.contains("[CMD_TRACE]   路由到内置工具: edit_file"));
  // The completion line is logged even though the tool failed. Its duration varies, so only the
  // text before it is compared.
  EXPECT_THAT(lines.back(), StartsWith("[CMD_TRACE] ◀ 内置工具完成: tool=edit_file, 耗时="));

  ::unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(scratch);
}

TEST(ToolCallResult, AlwaysCarriesAllThreeKeys) {
  json value = {{"content", json::array()}, {"isError", false}};
  // The side that does not apply is written as null instead of being left out, so a reader can
  // look up all three keys for success and failure alike.
  EXPECT_EQ(mcp::to_json(mcp::tool_call_result(value)).dump(),
            R"({"error":null,"result":{"content":[],"isError":false},"success":true})");
  EXPECT_EQ(mcp::to_json(mcp::tool_call_result(fail(std::string("x")))).dump(),
            R"({"error":"x","result":null,"success":false})");
}

}  // namespace
}  // namespace norvel::test
