// The desktop session's end or `systemctl stop` sends SIGTERM: the program ends as the tray's quit
// ends it, with its terminal sessions and MCP servers gone and its log complete.
#include "integration/app/app_fixture.hpp"
#include "support/paths.hpp"
#include "support/proc_tree.hpp"

#include <gmock/gmock.h>

#include <signal.h>

#include <set>

namespace norvel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string const kSecret = "AppEndSecret4e1a";

fs::path mcp_server_script() {
  return source_dir() / "tests/peers/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
}

TEST_F(AppTest, SigtermEndsTheProgramAsTheTraysQuitDoesWithNoStepRunningIntoItsLimit) {
  ASSERT_TRUE(fs::exists(mcp_server_script())) << "run `npm ci` in tests/peers";
  auto& page = start();
  ASSERT_EQ(page.invoke("set_current_user", {{"userId", "u-end"},
                                             {"username", "ann"},
                                             {"token", "end-token"},
                                             {"email", nullptr},
                                             {"natsSecret", kSecret}})["ok"],
            true);
  ASSERT_TRUE(wait_until(Program::step_limit, [&] { return request("user." + kSecret + ".ping", "", 500).has_value(); }))
      << program_->log_text();
  // A terminal session left waiting for input, and a running MCP server.
  auto prompt = call_tool(kSecret, "ht_execute_command", {{"command", "read -s -p 'Password: ' pw"}});
  ASSERT_THAT(tool_text(prompt), HasSubstr("WaitingInput(Password)"));
  auto allowed = home_ / "allowed";
  fs::create_directories(allowed);
  json entry = {{"command", "node"}, {"args", {mcp_server_script().string(), allowed.string()}}};
  ASSERT_EQ(page.invoke("add_mcp_cmd", {{"name", "files"}, {"json", json{{"mcpServers", {{"files", entry}}}}.dump()}})["ok"],
            true);
  ASSERT_EQ(page.invoke("start_mcp_cmd", {{"name", "files"}}, 60s)["ok"], true) << program_->log_text();

  auto children = descendants(program_->pid());
  ASSERT_GE(children.size(), 2u) << "a shell and a server";
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
  // The orderly end stays inside the 5 s a session manager grants; the test's own bound is wider
  // so that load cannot break it, and the log says whether any step ran into its limit instead.
  EXPECT_EQ(program_->wait_exit(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 15s);
  for (int pid : children) EXPECT_TRUE(wait_until(5s, [&] { return !process_alive(pid); })) << "process " << pid << " lives on";

  auto log = program_->log_text();
  EXPECT_THAT(log, HasSubstr("[Main] 收到 SIGTERM，按托盘退出的方式结束程序"));
  EXPECT_THAT(log, HasSubstr("[SESSION_MGR] 退出前结束 1 个终端会话"));
  EXPECT_THAT(log, HasSubstr("[MCP] 退出前结束 1 个 MCP 服务进程"));
  ASSERT_FALSE(log.empty());
  for (char const* overran : {"[Runtime] work still pending", "仍未结束", "仍被占用", "未能在"})
    EXPECT_THAT(log, Not(HasSubstr(overran))) << log;
  auto last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_THAT(last, HasSubstr("[Main] 程序退出，退出码 0")) << log;
}

}  // namespace
}  // namespace norvel::test
