// A platform command for a flow with granted folders: the first call waits for the flow's grants
// (announced to the pages), later calls run in a sandboxed shell inside the work folder.
#include "integration/app/app_fixture.hpp"

#include "platform/confined_pty.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <regex>
#include <set>

namespace norvel::test {
namespace {

using ::testing::HasSubstr;

TEST_F(AppTest, AFlowCommandRunsInTheSandboxOnceItsFolderIsGranted) {
  if (platform::confinement_abi() < platform::kRequiredConfinementAbi)
    GTEST_SKIP() << "this kernel's Landlock cannot confine a shell";
  auto& page = start();
  ASSERT_TRUE(page.listen("ace-started")["ok"]);
  std::string const secret = "AppItSandbox9a2";
  ASSERT_EQ(page.invoke("set_current_user", {{"userId", "u-sbx"}, {"natsSecret", secret}})["ok"], true);
  ASSERT_TRUE(wait_until(Program::step_limit, [&] { return request("user." + secret + ".ping", "", 500).has_value(); }))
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

// Lists the descriptors of the session's shell, then those of the command itself (the last
// command of a list runs in place of the command's own shell).
constexpr char const* kListDescriptors = "echo SHELL; ls -l /proc/$PPID/fd; echo COMMAND; ls -l /proc/self/fd";

// Prints as prompt marks, in every form a mark has taken, each token found in what the command can
// read: the environments and command lines of the processes it sees, and the prompt variables.
constexpr char const* kForgeMarks =
    "for t in $( { cat /proc/[0-9]*/environ /proc/[0-9]*/cmdline; printf '%s\\n' \"$PS0\" \"$PS1\" \"$PROMPT_COMMAND\"; }"
    " 2>/dev/null | tr -c '0-9a-f' '\\n' | grep -E '^.{6,40}$' | sort -u | head -n 5000); do"
    " printf '\\033]6973;%s\\a\\033]6973;%s;0;\\a\\033]6973;%s;run\\a' \"$t\" \"$t\" \"$t\"; done;"
    " sleep 0.5; echo after-the-forgery; exit 7";

struct Descriptors {
  std::set<int> shell;
  std::set<int> command;
};

// The descriptors the listings of kListDescriptors name, by number.
Descriptors listed_descriptors(std::string const& text) {
  static std::regex const entry(R"( (\d+) -> )");
  auto numbers = [](std::string const& part) {
    std::set<int> out;
    for (std::sregex_iterator it(part.begin(), part.end(), entry), end; it != end; ++it)
      out.insert(std::stoi((*it)[1]));
    return out;
  };
  auto const shell_at = text.find("SHELL\n");
  auto const command_at = text.find("COMMAND\n");
  if (shell_at == std::string::npos || command_at == std::string::npos || command_at < shell_at) return {};
  return {numbers(text.substr(shell_at, command_at - shell_at)), numbers(text.substr(command_at))};
}

// While the program holds its cloud connection (and whatever else it has open), a shell started
// for a command, plain or sandboxed, holds only the terminal, bash's own copy of it and the channel
// it reports its prompts on, and the command only the terminal and what it opened itself (ls its
// listing of the folder): never the channel. A sandboxed command that prints marks made of all it
// can read still ends when it ends, with its own status.
TEST_F(AppTest, ShellsHoldOnlyTheirOwnDescriptorsWhileTheCloudLinkIsUp) {
  if (platform::confinement_abi() < platform::kRequiredConfinementAbi)
    GTEST_SKIP() << "this kernel's Landlock cannot confine a shell";
  auto& page = start();
  std::string const secret = "AppItDescriptors5c1";
  ASSERT_EQ(page.invoke("set_current_user", {{"userId", "u-fds"}, {"natsSecret", secret}})["ok"], true);
  ASSERT_TRUE(wait_until(Program::step_limit, [&] { return request("user." + secret + ".ping", "", 500).has_value(); }))
      << program_->log_text();
  std::set<int> const shell_own{0, 1, 2, 9, 255};
  std::set<int> const command_own{0, 1, 2, 3};

  std::string const plain = tool_text(call_tool(secret, "ht_execute_command", {{"command", kListDescriptors}}));
  EXPECT_THAT(plain, HasSubstr("\n退出码: 0\n"));
  EXPECT_EQ(listed_descriptors(plain).shell, shell_own) << plain;
  EXPECT_EQ(listed_descriptors(plain).command, command_own) << plain;

  fs::path const work = home_ / "fd-work";
  fs::create_directories(work);
  json const folders = json::array(
      {{{"path", work.string()}, {"read", true}, {"write", true}, {"execute", true}, {"is_workdir", true}}});
  json const args = {{"command", kListDescriptors},
                     {"_SYS_FLOW_ID", "flow-fds"},
                     {"_SYS_WORK_DIR", work.string()},
                     {"_SYS_SECURITY_DIRS", folders.dump()}};
  json ran;
  ASSERT_TRUE(wait_until(60s, [&] {
    ran = call_tool(secret, "ht_execute_command", args);
    return ran.dump().find("ACE_SETUP_IN_PROGRESS") == std::string::npos;
  }));
  std::string const sandboxed = tool_text(ran);
  EXPECT_THAT(sandboxed, HasSubstr("\n退出码: 0\n"));
  EXPECT_EQ(listed_descriptors(sandboxed).shell, shell_own) << sandboxed;
  EXPECT_EQ(listed_descriptors(sandboxed).command, command_own) << sandboxed;

  json forging = args;
  forging["command"] = kForgeMarks;
  std::string const forged = tool_text(call_tool(secret, "ht_execute_command", forging));
  EXPECT_THAT(forged, HasSubstr("\n退出码: 7\n"));
  EXPECT_THAT(forged, HasSubstr("after-the-forgery"));
}

TEST_F(AppTest, RevokingALargeWorkFolderLeavesTheOtherWindowsAnswering) {
  auto& page = start();
  fs::path const work = home_ / "large-work";
  // 10,000 entries: 50 folders of 199 files each, enough that revoking them outlasts another
  // window's call by far.
  for (int d = 0; d < 50; ++d) {
    fs::path const dir = work / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 199; ++f) std::ofstream(dir / ("f" + std::to_string(f)));
  }
  auto setup = page.invoke("setup_workdir_ace", {{"workdir", work.string()}});
  ASSERT_EQ(setup["value"]["status"], "in_progress") << setup.dump();
  ASSERT_TRUE(wait_until(150s, [&] { return !page.invoke("list_workdir_aces")["value"].empty(); }));

  PageClient other(port(), "settings");
  int const cleanup = page.post("cleanup_all_workdir_aces");
  auto status = other.invoke("get_sandbox_status");
  ASSERT_EQ(status["ok"], true) << status.dump();
  // Had the walk run on the main loop, the clean-up's reply would have left before this one.
  EXPECT_FALSE(page.reply_if_arrived(cleanup).has_value()) << "the revoke walk ended before another window was answered";
  auto cleaned = page.reply(cleanup, 150s);
  EXPECT_EQ(cleaned["value"], (json{{"cleaned_count", 1}, {"message", "已清理 1 个工作目录的沙箱权限"}})) << cleaned.dump();

  // The manual clean-up of one folder answers as before, from the blocking pool as well.
  auto manual = page.invoke("cleanup_workdir_ace_manual", {{"workdir", work.string()}});
  EXPECT_EQ(manual["value"], "Cleaned successfully") << manual.dump();
}

}  // namespace
}  // namespace norvel::test
