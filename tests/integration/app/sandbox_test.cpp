// A platform command for a flow with granted folders: the first call waits for the flow's grants
// (announced to the pages), later calls run in a sandboxed shell inside the work folder.
#include "integration/app/app_fixture.hpp"

#include "platform/confined_pty.hpp"

#include <gmock/gmock.h>

namespace norvel::test {
namespace {

using ::testing::HasSubstr;

TEST_F(AppTest, AFlowCommandRunsInTheSandboxOnceItsFolderIsGranted) {
  if (platform::confinement_abi() < 1) GTEST_SKIP() << "Landlock is not available on this kernel";
  auto& page = start();
  ASSERT_TRUE(page.listen("ace-started")["ok"]);
  std::string const secret = "AppItSandbox9a2";
  ASSERT_EQ(page.invoke("set_current_user", {{"userId", "u-sbx"}, {"natsSecret", secret}})["ok"], true);
  ASSERT_TRUE(wait_until(30s, [&] { return request("user." + secret + ".ping", "", 500).has_value(); }))
      << program_->log_text();

  fs::path const work = home_ / "flow-work";
  fs::create_directories(work);
  json const folders = json::array(
      {{{"path", work.string()}, {"read", true}, {"write", true}, {"execute", true}, {"is_workdir", true}}});
  json const args = {{"command", "echo in > inside.txt; echo \"W=$?\"; echo \"PIPE=${SANDBOX_PROXY_PIPE:+set}\""},
                     {"_SYS_FLOW_ID", "flow-sbx"},
                     {"_SYS_WORK_DIR", work.string()},
                     {"_SYS_SECURITY_DIRS", folders.dump()}};

  auto first = call_tool(secret, "ht_execute_command", args);
  EXPECT_THAT(first.dump(), HasSubstr("ACE_SETUP_IN_PROGRESS"));
  auto announced = page.next_event("ace-started", 10s);
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(*announced, (json{{"flow_id", "flow-sbx"}, {"workdir", "flow:flow-sbx"}}));

  json ran;
  ASSERT_TRUE(wait_until(30s, [&] {
    ran = call_tool(secret, "ht_execute_command", args);
    return ran.dump().find("ACE_SETUP_IN_PROGRESS") == std::string::npos;
  }));
  EXPECT_THAT(tool_text(ran), HasSubstr("W=0"));
  EXPECT_THAT(tool_text(ran), HasSubstr("PIPE=set"));
  EXPECT_EQ(read_text(work / "inside.txt"), "in\n");

  EXPECT_EQ(page.invoke("exit_app")["value"], nullptr);
  EXPECT_EQ(program_->wait_exit(), 0);
}

}  // namespace
}  // namespace norvel::test
