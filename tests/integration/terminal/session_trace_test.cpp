// A command with the user's own powers against the processes above it: it may try to trace its
// shell, the keeper and the program, open their memory, read or write it, or take their
// descriptors. Root can do all of that to any process, so the cases run as an ordinary user.
#include "integration/terminal/intruder.hpp"
#include "integration/terminal/session_fixture.hpp"
#include "platform/private_memory.hpp"
#include "support/ordinary_user.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace norvel::terminal {
namespace {

using e2e::PatientSessionTest;

// The session's shell, the keeper and the program are out of the command's reach on every path
// the typed command takes; the reply comes when the command ends, with its own status and its
// later output.
TEST_F(PatientSessionTest, NothingAboveTheCommandCanBeTracedOrHaveItsMemoryOpened) {
  if (::geteuid() == 0 && !test::inner_ordinary_run())
    GTEST_SKIP() << "run as an ordinary user by TheCommandsAncestorsAreOutOfReachOfAnOrdinaryUser";
  ASSERT_TRUE(platform::keep_memory_private()) << "as the program does at its start";
  test::write_file(dir_.path() / "intrude.py", e2e::kIntruder);
  for (auto const& c : typed_forms()) {
    RunRequest request;
    // Typed short, the command has a shell of its own above it, which is the command's to trace;
    // otherwise it runs in a subshell of the session's shell, which is not.
    std::string const own = c.last_in_place ? "1" : "0";
    c.apply(request, "python3 intrude.py " + own + "; echo after-the-intrusion; exit 7");
    request.cwd = work_dir();
    auto result = f_.run(f_.manager()->execute_command(request));
    ASSERT_TRUE(result) << result.error().display();
    f_.track(result->session_id);
    EXPECT_EQ(result->status, "Completed") << c.name;
    EXPECT_EQ(result->exit_code, 7) << c.name;
    EXPECT_TRUE(result->output.ends_with("\nopen=\nafter-the-intrusion")) << c.name << "\n" << result->output;
    // The walk went as far as the program itself.
    std::string const program = " " + std::to_string(::getpid());
    auto const tried = result->output.find("tried=");
    ASSERT_NE(tried, std::string::npos) << result->output;
    std::string const line = " " + result->output.substr(tried + 6, result->output.find('\n', tried) - tried - 6) + " ";
    EXPECT_NE(line.find(program + " "), std::string::npos) << c.name << ": " << line;
  }
}

TEST(SessionTraceTest, TheCommandsAncestorsAreOutOfReachOfAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "an ordinary user runs the case itself";
  auto run = test::as_ordinary_user("PatientSessionTest.NothingAboveTheCommandCanBeTracedOrHaveItsMemoryOpened");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0) << run->output;
  EXPECT_NE(run->output.find("[  PASSED  ] 1 test."), std::string::npos) << run->output;
}

}  // namespace
}  // namespace norvel::terminal
