// A server's whole process tree ends with it: at a stop, and when the client itself is killed.
#include "mcp/manager.hpp"
#include "mcp/process.hpp"
#include "platform/child_process.hpp"
#include "platform/process_info.hpp"
#include "platform/process_tree.hpp"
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

bool holds_detached() { return platform::tree_hold() == platform::TreeHold::cgroup; }

int pid_in(fs::path const& file) {
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  return pid;
}

// The grandchildren a server leaves: one in its process group, one that leads a session of its
// own; both have lost their parent.
struct Grandchildren {
  fs::path group;
  fs::path session;
  // Where trees are held by their sessions, one that left the session and lost its parent is out
  // of reach by design; only a cgroup keeps it, so only then is it started.
  std::vector<std::string> options() const {
    std::vector<std::string> out{"--grandchild=" + group.string()};
    if (holds_detached()) out.push_back("--escapee=" + session.string());
    return out;
  }
};

class TreeTest : public McpTest {
 protected:
  Grandchildren grandchildren(std::string const& tag) const {
    return {temp_.path() / (tag + ".group.pid"), temp_.path() / (tag + ".session.pid")};
  }
};

TEST_F(TreeTest, AStopEndsWhatTheServerLeftRunningDetachedOrNot) {
  auto const g = grandchildren("stop");
  ASSERT_TRUE(register_and_start(fake_config("forks", g.options())));
  int const in_group = pid_in(g.group), in_session = pid_in(g.session);  // 0: none started
  ASSERT_TRUE(alive(in_group) && (in_session == 0 || alive(in_session)));
  ASSERT_TRUE(run([]() -> boost::asio::awaitable<Result<void>> {
    auto manager = co_await mcp::lock_mcp_manager();
    co_return co_await mcp::stop_mcp(*manager, "forks");
  }()));
  // The stop waits until the tree is empty; whoever adopted the grandchildren collects them.
  EXPECT_TRUE(wait_until([&] { return !alive(in_group) && (in_session == 0 || !alive(in_session)); }, std::chrono::seconds(1)));
}

// Run only as the client that the next test kills: it starts a server that leaves grandchildren
// and waits to be killed.
TEST_F(TreeTest, ClientThatWaitsToBeKilled) {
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

TEST_F(TreeTest, AKilledClientLeavesNoProcessOfItsServers) {
  fs::path const ready = temp_.path() / "ready";
  auto const exe = platform::current_exe_path();
  ASSERT_TRUE(exe);
  platform::ChildSpawnRequest request{exe->string(),
                                      {"--gtest_filter=TreeTest.ClientThatWaitsToBeKilled"},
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
  if (pids.back() == 0) pids.pop_back();  // none left its session
  for (int pid : pids) ASSERT_TRUE(alive(pid)) << pid;
  // SIGKILL to the client's process group, which holds neither the server nor its grandchildren.
  ASSERT_TRUE((*client)->terminate());
  EXPECT_TRUE(wait_until([&] { return std::none_of(pids.begin(), pids.end(), alive); }, std::chrono::seconds(5)))
      << "within 5 s of the client's end";
}

}  // namespace
}  // namespace norvel::test
