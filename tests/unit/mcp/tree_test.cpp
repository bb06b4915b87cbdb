// A server's whole process tree ends with it: at a stop, and when the client itself is killed.
#include "mcp/manager.hpp"
#include "mcp/process.hpp"
#include "platform/child_process.hpp"
#include "platform/process_info.hpp"
#include "platform/linux/tree/contained_tree.hpp"
#include "platform/process_tree.hpp"
#include "support/ordinary_user.hpp"
#include "support/proc_tree.hpp"
#include "unit/mcp/mcp_fixture.hpp"

#include <cstdlib>
#include <thread>

namespace norvel::test {
namespace {

namespace fs = std::filesystem;

bool alive(int pid) {
  auto stat = proc_stat(pid);
  return stat && stat->state != 'Z';
}

int pid_in(fs::path const& file) {
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  return pid;
}

// The grandchildren a server leaves: one in its process group, one that leads a session of its
// own; both have lost their parent. By parentage alone, without a cgroup, both are still held.
struct Grandchildren {
  fs::path group;
  fs::path session;
  std::vector<std::string> options() const {
    return {"--grandchild=" + group.string(), "--escapee=" + session.string()};
  }
};

using platform::TreeHold;

// Every case runs with the trees held by cgroup (where this machine gives one) and with cgroups
// forced unavailable.
class TreeTest : public McpTest, public ::testing::WithParamInterface<TreeHold> {
 protected:
  void SetUp() override {
    platform::override_tree_hold(GetParam());
    if (GetParam() == TreeHold::cgroup && platform::tree_hold() != TreeHold::cgroup)
      GTEST_SKIP() << "this machine gives no cgroup to divide";
  }
  void TearDown() override {
    McpTest::TearDown();
    platform::override_tree_hold(std::nullopt);
  }
  Grandchildren grandchildren(std::string const& tag) const {
    return {temp_.path() / (tag + ".group.pid"), temp_.path() / (tag + ".session.pid")};
  }
  void limit_holds() {
    timings_.max_processes = 24;
    apply_services();
    auto const file = temp_.path() / "escapees.pid";
    ASSERT_TRUE(register_and_start(fake_config("bomb", {"--escapees=200," + file.string()})));
    std::vector<int> pids;
    ASSERT_TRUE(wait_until([&] {
      std::ifstream in(file);
      pids.clear();
      for (std::string line; std::getline(in, line);) {
        if (line == "done") return true;
        pids.push_back(std::stoi(line));
      }
      return false;
    }, std::chrono::seconds(60)));
    // Never more than the limit at once (the server itself and the short-lived parent of each
    // count against it too, as the kernel counts them).
    EXPECT_LE(pids.size(), 24u);
    EXPECT_GT(pids.size(), 5u) << "the limit left room for some";
    for (int pid : pids) EXPECT_TRUE(alive(pid)) << pid;
    ASSERT_TRUE(stop("bomb"));
    EXPECT_TRUE(wait_until([&] { return std::none_of(pids.begin(), pids.end(), alive); }, std::chrono::seconds(10)));
  }
  Result<void> stop(std::string name) {
    return run([](std::string n) -> boost::asio::awaitable<Result<void>> {
      auto manager = co_await mcp::lock_mcp_manager();
      co_return co_await mcp::stop_mcp(*manager, n);
    }(std::move(name)));
  }
};

TEST_P(TreeTest, AStopEndsWhatTheServerLeftRunningDetachedOrNot) {
  auto const g = grandchildren("stop");
  ASSERT_TRUE(register_and_start(fake_config("forks", g.options())));
  int const in_group = pid_in(g.group), in_session = pid_in(g.session);
  ASSERT_TRUE(alive(in_group) && alive(in_session));
  ASSERT_TRUE(stop("forks"));
  // The tree is ended off the manager's lock; whoever adopted the grandchildren collects them.
  EXPECT_TRUE(wait_until([&] { return !alive(in_group) && !alive(in_session); }, std::chrono::seconds(10)));
}

std::string hold_name(TreeHold hold) { return hold == TreeHold::cgroup ? "cgroup" : "session"; }

// A server that starts grandchildren without end gets no more than its limit at once, and none of
// them outlives its stop. Root is bound by no process limit of the user's, so the case runs as an
// ordinary user.
TEST_P(TreeTest, AServersProcessesAreLimitedAndAllEndWithIt) {
  // Without a cgroup the limit is the user's own process count, so each hold runs as a user of
  // its own that nothing else runs as.
  uid_t const uid = GetParam() == TreeHold::cgroup ? 64101 : 64102;
  auto outcome = as_ordinary_user("Holds/TreeTest.ProcessLimitAsOrdinaryUser/" + hold_name(GetParam()), uid);
  if (!outcome) {
    limit_holds();
    return;
  }
  if (outcome->output.find("[  SKIPPED ] 1 test") != std::string::npos)
    GTEST_SKIP() << "an ordinary user is given no cgroup to divide here";
  EXPECT_EQ(outcome->status, 0) << outcome->output;
  EXPECT_NE(outcome->output.find("[  PASSED  ] 1 test."), std::string::npos) << outcome->output;
}

TEST_P(TreeTest, ProcessLimitAsOrdinaryUser) {
  if (!inner_ordinary_run()) GTEST_SKIP() << "run by AServersProcessesAreLimitedAndAllEndWithIt";
  limit_holds();
}

// Run only as the client that the next test kills: it starts a server that leaves grandchildren
// and waits to be killed.
TEST_P(TreeTest, ClientThatWaitsToBeKilled) {
  char const* const ready = std::getenv("NORVEL_MCP_TREE_READY");
  if (ready == nullptr) GTEST_SKIP() << "run by the killed-client test only";
  fs::path const dir = std::getenv("NORVEL_MCP_TREE_DIR");
  env_.set("XDG_CONFIG_HOME", dir.string());
  Grandchildren const g{dir / "group.pid", dir / "session.pid"};
  ASSERT_TRUE(register_and_start(fake_config("orphaned", g.options())));
  auto const server = with_manager([](mcp::McpManager& m) { return m.servers.at("orphaned").child->pid(); });
  std::ofstream(ready) << server << " " << pid_in(g.group) << " " << pid_in(g.session) << "\n";
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST_P(TreeTest, AKilledClientLeavesNoProcessOfItsServers) {
  fs::path const ready = temp_.path() / "ready";
  auto const exe = platform::current_exe_path();
  ASSERT_TRUE(exe);
  platform::ChildSpawnRequest request{exe->string(),
                                      {"--gtest_filter=Holds/TreeTest.ClientThatWaitsToBeKilled/" +
                                       hold_name(GetParam())},
                                      {{"NORVEL_MCP_TREE_READY", ready.string()},
                                       {"NORVEL_MCP_TREE_DIR", temp_.path().string()}},
                                      temp_.path()};
  auto client = platform::spawn_child_process(request, rt_.executor());
  ASSERT_TRUE(client) << client.error().message;
  std::vector<int> pids;
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(ready);
    pids.clear();
    for (int pid = 0; in >> pid;) pids.push_back(pid);
    return pids.size() == 3;
  }, std::chrono::seconds(60)));
  for (int pid : pids) ASSERT_TRUE(alive(pid)) << pid;
  // SIGKILL to the client's process group, which holds neither the server nor its grandchildren.
  ASSERT_TRUE((*client)->terminate());
  EXPECT_TRUE(wait_until([&] { return std::none_of(pids.begin(), pids.end(), alive); }, std::chrono::seconds(5)))
      << "within 5 s of the client's end";
}

INSTANTIATE_TEST_SUITE_P(Holds, TreeTest, ::testing::Values(TreeHold::cgroup, TreeHold::session),
                         [](auto const& info) { return info.param == TreeHold::cgroup ? "cgroup" : "session"; });

}  // namespace
}  // namespace norvel::test
