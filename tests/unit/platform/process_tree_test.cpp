// Process trees against real processes: what a tree holds however its processes try to leave
// it, under either hold, and what is left of it when the program that owns it is killed.
#include "platform/linux/tree/contained_tree.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace norvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(auto done, std::chrono::milliseconds limit = 10s) {
  auto const deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Listed in /proc and not a zombie.
bool alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto const close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Numbers on complete lines only: a shell may be half way through writing the last one.
std::vector<int> pids_in(fs::path const& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::vector<int> out;
  std::istringstream numbers(text);
  for (int pid; numbers >> pid;) out.push_back(pid);
  return out;
}

class Folder {
 public:
  Folder() : path_(fs::temp_directory_path() / ("norvel-tree-test-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(counter_++))) {
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path const& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// `script` under sh as the tree's first process, joined the way every starter joins it.
pid_t start_in(ContainedTree& tree, std::string const& script, fs::path const& cwd) {
  pid_t const pid = ::fork();
  if (pid == 0) {
    if (tree.join_from_child() != 0) ::_exit(126);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  tree.set_root(pid);
  return pid;
}

void collect(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void PrintTo(TreeHold hold, std::ostream* os) { *os << (hold == TreeHold::cgroup ? "cgroup" : "session"); }

namespace {

class HoldTest : public ::testing::TestWithParam<TreeHold> {
 protected:
  void SetUp() override {
    override_tree_hold(GetParam());
    if (GetParam() == TreeHold::cgroup && tree_hold() != TreeHold::cgroup)
      GTEST_SKIP() << "this machine gives no cgroup to divide";
  }
  void TearDown() override { override_tree_hold(std::nullopt); }
  Folder dir_;
};

// What every hold keeps: children, grandchildren, background jobs and a child that starts a
// session of its own while its parent lives on.
TEST_P(HoldTest, TerminateEndsEveryDescendant) {
  auto tree = ContainedTree::create();
  ASSERT_EQ(tree->hold(), GetParam());
  pid_t const root = start_in(*tree,
                              "sleep 300 & echo $! >> pids; (sleep 301 & echo $! >> pids; wait) & "
                              "setsid sh -c 'echo $$ >> pids; exec sleep 302' & wait",
                              dir_.path());
  ASSERT_TRUE(eventually([&] { return pids_in(dir_.path() / "pids").size() == 3; }));
  auto const pids = pids_in(dir_.path() / "pids");
  for (int pid : pids) ASSERT_TRUE(alive(pid)) << pid;
  ASSERT_TRUE(tree->terminate());
  collect(root);
  for (int pid : pids) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
}

INSTANTIATE_TEST_SUITE_P(Holds, HoldTest, ::testing::Values(TreeHold::cgroup, TreeHold::session),
                         [](auto const& info) { return info.param == TreeHold::cgroup ? "Cgroup" : "Session"; });

class CgroupTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tree_hold() != TreeHold::cgroup) GTEST_SKIP() << "this machine gives no cgroup to divide";
  }
  Folder dir_;
};

// A process that detaches twice and then kills the tree's first process, its own ancestor, is
// still in the tree: nothing a member does to the others takes it out.
TEST_F(CgroupTreeTest, AProcessThatKillsTheFirstOneAndDetachesStaysIn) {
  auto tree = ContainedTree::create();
  pid_t const root = start_in(*tree,
                              "setsid -f sh -c 'echo $$ > escaped; exec sleep 303'; "
                              "sh -c 'kill -9 $PPID'; sleep 5",
                              dir_.path());
  collect(root);  // killed by its own child
  ASSERT_TRUE(eventually([&] { return pids_in(dir_.path() / "escaped").size() == 1; }));
  int const escaped = pids_in(dir_.path() / "escaped")[0];
  ASSERT_TRUE(alive(escaped));
  ASSERT_TRUE(tree->terminate());
  EXPECT_TRUE(eventually([&] { return !alive(escaped); }));
}

TEST_F(CgroupTreeTest, TheLastOwnerEndsTheTreeAndRemovesItsCgroup) {
  auto tree = ContainedTree::create();
  auto const cgroup = tree->cgroup_path();
  ASSERT_TRUE(cgroup);
  ASSERT_TRUE(fs::exists(*cgroup / "cgroup.procs"));
  pid_t const root = start_in(*tree, "setsid -f sh -c 'echo $$ > escaped; exec sleep 304'; exit 0", dir_.path());
  collect(root);
  ASSERT_TRUE(eventually([&] { return pids_in(dir_.path() / "escaped").size() == 1; }));
  int const escaped = pids_in(dir_.path() / "escaped")[0];
  tree.reset();
  EXPECT_FALSE(alive(escaped)) << "gone by the time the last owner has let go";
  EXPECT_FALSE(fs::exists(*cgroup));
}

// The scenario the next test runs in a program of its own: a tree whose member detached from
// it, and, when asked, a guard killed first. The program then waits to be killed.
TEST(TreeOwnerProcess, HoldsATreeUntilKilled) {
  char const* const ready = std::getenv("NORVEL_TREE_OWNER_READY");
  if (ready == nullptr) GTEST_SKIP() << "run by TreeGuard tests only";
  if (std::string(std::getenv("NORVEL_TREE_OWNER_HOLD")) == "session") override_tree_hold(TreeHold::session);
  fs::path const dir = std::getenv("NORVEL_TREE_OWNER_DIR");
  auto tree = ContainedTree::create();
  // A session-held tree keeps what stays in the first process's session.
  std::string const script = tree->hold() == TreeHold::cgroup
                                 ? "setsid -f sh -c 'echo $$ > member; exec sleep 305'; exec sleep 306"
                                 : "sleep 305 & echo $! > member; exec sleep 306";
  pid_t const root = start_in(*tree, script, dir);
  (void)root;
  ASSERT_TRUE(eventually([&] { return pids_in(dir / "member").size() == 1; }));
  if (std::string(std::getenv("NORVEL_TREE_OWNER_KILL_GUARD")) == "1") {
    pid_t const first = tree_guard_pid();
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(eventually([&] { return tree_guard_pid() > 0 && tree_guard_pid() != first; }));
  }
  if (auto cgroup = tree->cgroup_path()) std::ofstream(dir / "trees") << cgroup->parent_path().string();
  std::ofstream(ready) << tree_guard_pid() << "\n";
  for (;;) ::pause();
}

struct OwnerCase {
  std::string name;
  char const* hold;
  bool kill_guard;
};
void PrintTo(OwnerCase const& c, std::ostream* os) { *os << c.name; }

class TreeGuardTest : public ::testing::TestWithParam<OwnerCase> {};

// The owner is killed outright; its guard (a second one, when the first was killed) ends the
// tree and removes the owner's cgroups.
TEST_P(TreeGuardTest, AKilledOwnerLeavesNoProcessOfItsTrees) {
  auto const& c = GetParam();
  if (std::string(c.hold) == "cgroup" && tree_hold() != TreeHold::cgroup)
    GTEST_SKIP() << "this machine gives no cgroup to divide";
  Folder dir;
  fs::path const ready = dir.path() / "ready";
  pid_t const owner = ::fork();
  if (owner == 0) {
    ::setenv("NORVEL_TREE_OWNER_READY", ready.c_str(), 1);
    ::setenv("NORVEL_TREE_OWNER_DIR", dir.path().c_str(), 1);
    ::setenv("NORVEL_TREE_OWNER_HOLD", c.hold, 1);
    ::setenv("NORVEL_TREE_OWNER_KILL_GUARD", c.kill_guard ? "1" : "0", 1);
    ::execl("/proc/self/exe", "process_tree_owner", "--gtest_filter=TreeOwnerProcess.HoldsATreeUntilKilled",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(eventually([&] { return pids_in(ready).size() == 1; }, 30s));
  int const guard = pids_in(ready)[0];
  int const member = pids_in(dir.path() / "member")[0];
  ASSERT_TRUE(alive(member));
  ::kill(owner, SIGKILL);
  collect(owner);
  EXPECT_TRUE(eventually([&] { return !alive(member); }, 5s)) << "within 5 s of the owner's end";
  EXPECT_TRUE(eventually([&] { return !alive(guard); }));
  if (std::string(c.hold) == "cgroup") {
    std::ifstream in(dir.path() / "trees");
    std::string trees;
    std::getline(in, trees);
    ASSERT_FALSE(trees.empty());
    EXPECT_TRUE(eventually([&] { return !fs::exists(trees); })) << trees;
  }
}

INSTANTIATE_TEST_SUITE_P(Owners, TreeGuardTest,
                         ::testing::Values(OwnerCase{"Cgroup", "cgroup", false},
                                           OwnerCase{"CgroupAfterItsGuardWasKilled", "cgroup", true},
                                           OwnerCase{"Session", "session", false}),
                         [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace norvel::platform
