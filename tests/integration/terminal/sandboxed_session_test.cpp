// A sandboxed terminal session against a command that tries to drive its shell: tracing it,
// writing its memory through /proc or process_vm_writev. Each is refused, to root as well (the
// system call filter and the folder rules bind every user), and the reply comes with the
// command's own status and its later output.
#include "integration/sandbox/confined_shell.hpp"
#include "integration/terminal/intruder.hpp"
#include "ht_integration/session_manager.hpp"
#include "sandbox/terminal_spawn.hpp"
#include "support/ordinary_user.hpp"
#include "unit/terminal/support/manager_fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace norvel::test {
namespace {

class SandboxedSessionTest : public ConfinedShellTest {};

void expect_nothing_drives_the_shell(fs::path const& work) {
  ManagerFixture f(ManagerSetup{&runtime::system_clock(), [] {
                                  terminal::TerminalTiming timing;
                                  timing.command_wait = std::chrono::seconds(30);
                                  return timing;
                                }(),
                                [](terminal::ManagerOptions& o) {
                                  o.neighbours.spawn_in_appcontainer = [](terminal::SandboxSpawnRequest request,
                                                                          std::string command) {
                                    return sandbox::spawn_for_terminal(std::move(request), std::move(command));
                                  };
                                }});
  write_text(work / "intrude.py", terminal::e2e::kIntruder);
  for (bool const short_form : {true, false}) {
    terminal::RunRequest request;
    std::string const filler = short_form ? "" : ": " + std::string(40000, 'x') + "; ";
    request.command = filler + "python3 intrude.py " + (short_form ? "1" : "0") + "; echo after-the-intrusion; exit 7";
    request.cwd = work.string();
    request.sandbox_dir = work;
    auto result = f.run(f.manager()->execute_command(request));
    ASSERT_TRUE(result) << result.error().display();
    f.track(result->session_id);
    EXPECT_EQ(result->status, "Completed") << result->output;
    EXPECT_EQ(result->exit_code, 7) << result->output;
    EXPECT_NE(result->output.find("tried="), std::string::npos) << result->output;
    EXPECT_NE(result->output.find("after-the-intrusion"), std::string::npos) << result->output;
    // What may be open is reading: the shell's memory holds nothing that ends the command.
    auto const open = result->output.find("open=");
    ASSERT_NE(open, std::string::npos) << result->output;
    std::string const ways = result->output.substr(open, result->output.find('\n', open) - open);
    for (char const* driving : {"ptrace", "mem r+b", "process_vm_writev"})
      EXPECT_EQ(ways.find(driving), std::string::npos) << (short_form ? "short: " : "long: ") << ways;
  }
}

TEST_F(SandboxedSessionTest, NothingInTheSandboxDrivesTheSessionsShell) {
  fs::path const work = make_tree("work", 0, 0);
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(work));
  expect_nothing_drives_the_shell(work);
}

// The same with the program run as an ordinary user.
TEST_F(SandboxedSessionTest, NothingInTheSandboxDrivesTheShellOfAnOrdinaryUser) {
  if (inner_ordinary_run()) {
    fs::path const work = make_tree("work", 0, 0);
    ASSERT_NO_FATAL_FAILURE(grant_work_folder(work));
    expect_nothing_drives_the_shell(work);
    return;
  }
  auto run = as_ordinary_user("SandboxedSessionTest.NothingInTheSandboxDrivesTheShellOfAnOrdinaryUser");
  if (!run) GTEST_SKIP() << "this process is an ordinary user: the case above is this one";
  EXPECT_EQ(run->status, 0) << run->output;
  EXPECT_NE(run->output.find("[  PASSED  ] 1 test."), std::string::npos) << run->output;
}

}  // namespace
}  // namespace norvel::test
