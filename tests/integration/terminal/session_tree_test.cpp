// A session's processes that try to leave its tree (a double fork with setsid, an orphaned
// background job, a move to another cgroup) are gone after each way a session ends: its
// command's completion, the kill that kill_session_commands orders, and a killed keeper; under
// both holds of the tree, by cgroup and by parentage alone.
#include "integration/terminal/session_fixture.hpp"
#include "platform/linux/tree/contained_tree.hpp"
#include "support/proc_tree.hpp"
#include "unit/terminal/support/processes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <unistd.h>

namespace norvel::terminal {
namespace {

using e2e::PatientSessionTest;
using platform::TreeHold;
using test::alive;
using test::own_cgroup_procs;
using test::pids_in;

class SessionTreeTest : public PatientSessionTest, public ::testing::WithParamInterface<TreeHold> {
 protected:
  void SetUp() override {
    platform::override_tree_hold(GetParam());
    if (GetParam() == TreeHold::cgroup && platform::tree_hold() != TreeHold::cgroup)
      GTEST_SKIP() << "this machine gives no cgroup to divide";
  }
  void TearDown() override { platform::override_tree_hold(std::nullopt); }

  // The ways out, each recording its pid in `pids`, and a wait until all have.
  std::pair<std::string, std::size_t> escapes() const {
    std::vector<std::string> ways{"setsid -f sh -c 'echo $$ >> pids; exec sleep 1000'",
                                  "(sh -c 'echo $$ >> pids; exec sleep 1001' &)"};
    if (std::string const procs = own_cgroup_procs(); GetParam() == TreeHold::cgroup && !procs.empty())
      ways.push_back("setsid -f sh -c 'echo $$ > " + procs + " && echo $$ >> pids; exec sleep 1002'");
    std::string script;
    for (auto const& w : ways) script += w + "; ";
    script += "while [ \"$(wc -l < pids 2>/dev/null || echo 0)\" -lt " + std::to_string(ways.size()) +
              " ]; do sleep 0.05; done; ";
    return {script, ways.size()};
  }

  void expect_all_gone(std::size_t expected) {
    auto const pids = pids_in(dir_.path() / "pids");
    ASSERT_EQ(pids.size(), expected);
    for (int pid : pids) EXPECT_TRUE(test::eventually([&] { return !alive(pid); })) << pid << " outlived its session";
  }
};

TEST_P(SessionTreeTest, NothingOfTheSessionOutlivesItsCommandsEnd) {
  auto const [script, count] = escapes();
  RunRequest request;
  request.command = script + "echo escaped";
  request.cwd = work_dir();
  auto result = f_.run(f_.manager()->execute_command(request));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->status, "Completed") << result->output;
  expect_all_gone(count);
}

TEST_P(SessionTreeTest, NothingOfTheSessionOutlivesTheKillOfItsFlowSession) {
  auto const [script, count] = escapes();
  RunRequest request;
  request.command = script + "sleep 1003";
  request.cwd = work_dir();
  request.env = std::map<std::string, std::string>{{"NORVEL_SESSION_ID", "flow-session-1"}};
  auto running = std::async(std::launch::async, [&] { return f_.run(f_.manager()->execute_command(request)); });
  ASSERT_TRUE(test::eventually([&] { return pids_in(dir_.path() / "pids").size() == count; }));
  auto const killed = f_.run(f_.manager()->kill_by_flow_sessions({"flow-session-1"}));
  EXPECT_EQ(killed.size(), 1u);
  expect_all_gone(count);
  auto const result = running.get();
  ASSERT_TRUE(result) << result.error().display();
}

TEST_P(SessionTreeTest, NothingOfTheSessionOutlivesItsKeeper) {
  auto const [script, count] = escapes();
  RunRequest request;
  request.command = script + "kill -9 $(awk '{print $4}' /proc/$PPID/stat); sleep 1003";
  request.cwd = work_dir();
  auto result = f_.run(f_.manager()->execute_command(request));
  ASSERT_TRUE(result) << result.error().display();
  f_.track(result->session_id);
  expect_all_gone(count);
}

INSTANTIATE_TEST_SUITE_P(Holds, SessionTreeTest, ::testing::Values(TreeHold::cgroup, TreeHold::session),
                         [](auto const& info) { return info.param == TreeHold::cgroup ? "cgroup" : "session"; });

}  // namespace
}  // namespace norvel::terminal
