// Process trees against real processes: what a tree holds however its processes try to leave
// it, under either hold, and what is left of it when the program that owns it is killed.
#include "platform/linux/tree/contained_tree.hpp"
#include "platform/linux/tree/tree_keeper.hpp"
#include "support/ordinary_user.hpp"
#include "support/proc_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvel::platform {
namespace {

namespace fs = std::filesystem;
using test::own_cgroup_procs;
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

// `script` under sh below the tree's keeper, started the way every starter starts one: the keeper
// joins the tree and keeps what is left below it. Gives the keeper.
pid_t start_in(ContainedTree& tree, std::string const& script, fs::path const& cwd) {
  own_children::SpawnWindow const window;
  pid_t const pid = ::fork();
  if (pid == 0) {
    if (tree.join_from_child() != 0) ::_exit(126);
    pid_t const shell = ::fork();
    if (shell == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::_exit(tree_keeper::keep(shell, -1));
  }
  tree.set_root(pid);
  return pid;
}

void collect(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  own_children::forget(pid);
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

// Every way out a process of the tree may try, each by itself and all in one tree: a double fork
// with a session of its own, a parent that died, a process group of its own, and (where the tree
// has a cgroup and the process may write another one) a move to this program's own cgroup. The
// tree ends whole with its keeper alive and after its keeper was killed, when what was below the
// keeper has come to this program.
TEST_P(HoldTest, NoWayOutOfTheTreeEscapesItsEnd) {
  struct Way {
    std::string name;
    std::string script;  // appends the pid of the process that tries it to pids
  };
  std::string const own_cgroup = own_cgroup_procs();
  std::vector<Way> ways = {
      {"double fork and setsid", "setsid -f sh -c 'echo $$ >> pids; exec sleep 300'"},
      {"parent died", "(sh -c 'echo $$ >> pids; exec sleep 301' &)"},
      {"own process group", "python3 -c \"import os, time; os.setpgid(0, 0); open('pids', 'a').write('%d\\n' % "
                            "os.getpid()); time.sleep(302)\" &"},
  };
  if (GetParam() == TreeHold::cgroup && !own_cgroup.empty())
    ways.push_back({"moved to another cgroup", "setsid -f sh -c 'echo $$ > " + own_cgroup +
                                                   " && echo $$ >> pids; exec sleep 303'"});
  std::string all;
  for (auto const& w : ways) all += w.script + "\n";
  ways.push_back({"all at once", all});
  for (bool const kill_keeper : {false, true}) {
    for (auto const& w : ways) {
      SCOPED_TRACE(w.name + (kill_keeper ? ", keeper killed" : ""));
      Folder dir;
      auto tree = ContainedTree::create();
      std::size_t const expected = w.name == "all at once" ? ways.size() - 1 : 1;
      pid_t const keeper = start_in(*tree, w.script + "\nwhile :; do sleep 1; done", dir.path());
      ASSERT_TRUE(eventually([&] { return pids_in(dir.path() / "pids").size() == expected; }));
      auto const pids = pids_in(dir.path() / "pids");
      for (int pid : pids) ASSERT_TRUE(alive(pid)) << pid;
      if (kill_keeper) {
        ::kill(keeper, SIGKILL);
        ASSERT_TRUE(eventually([&] { return !alive(keeper); }));
        for (int pid : pids) ASSERT_TRUE(alive(pid)) << pid << " outlived the keeper";
      }
      ASSERT_TRUE(tree->terminate());
      for (int pid : pids) EXPECT_FALSE(alive(pid)) << pid << " is left once terminate() returned";
      collect(keeper);
    }
  }
}

// The same for a process that detaches twice and then kills the keeper, its own ancestor: what a
// member does to the others takes it out of nothing.
TEST_P(HoldTest, AProcessThatKillsTheKeeperAndDetachesStaysIn) {
  auto tree = ContainedTree::create();
  pid_t const keeper = start_in(*tree,
                                "setsid -f sh -c 'echo $$ > escaped; exec sleep 303'; "
                                "while [ ! -s escaped ]; do sleep 0.01; done; kill -9 $PPID; sleep 5",
                                dir_.path());
  collect(keeper);  // killed by what it keeps
  ASSERT_TRUE(eventually([&] { return pids_in(dir_.path() / "escaped").size() == 1; }));
  int const escaped = pids_in(dir_.path() / "escaped")[0];
  ASSERT_TRUE(alive(escaped));
  ASSERT_TRUE(tree->terminate());
  EXPECT_TRUE(eventually([&] { return !alive(escaped); }));
}

// What this program adopts besides the trees' processes is not theirs: a child in its own session
// and a child of its own that leads a session, each with a grandchild, are left alone when a tree
// whose keeper was killed is ended.
TEST_P(HoldTest, WhatIsNotATreesIsLeftAlone) {
  auto start = [&](char const* name, bool own_session) {
    std::string const script = "sleep 310 & echo $! > " + (dir_.path() / name).string() + "; wait";
    own_children::SpawnWindow const window;
    pid_t const pid = ::fork();
    if (pid == 0) {
      if (own_session) ::setsid();
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (own_session) own_children::note(pid);
    return pid;
  };
  pid_t const in_session = start("in_session", false);
  pid_t const own_leader = start("own_leader", true);
  auto tree = ContainedTree::create();
  pid_t const keeper = start_in(*tree, "setsid -f sleep 312; echo done > started; sleep 300", dir_.path());
  ASSERT_TRUE(eventually([&] {
    return fs::exists(dir_.path() / "started") && pids_in(dir_.path() / "in_session").size() == 1 &&
           pids_in(dir_.path() / "own_leader").size() == 1;
  }));
  ::kill(keeper, SIGKILL);
  collect(keeper);
  ASSERT_TRUE(tree->terminate());
  for (pid_t pid : {in_session, own_leader}) EXPECT_TRUE(alive(pid)) << pid;
  for (char const* name : {"in_session", "own_leader"}) EXPECT_TRUE(alive(pids_in(dir_.path() / name)[0])) << name;
  for (char const* name : {"in_session", "own_leader"}) ::kill(pids_in(dir_.path() / name)[0], SIGKILL);
  for (pid_t pid : {in_session, own_leader}) {
    ::kill(pid, SIGKILL);
    collect(pid);
  }
}

INSTANTIATE_TEST_SUITE_P(Holds, HoldTest, ::testing::Values(TreeHold::cgroup, TreeHold::session),
                         [](auto const& info) { return info.param == TreeHold::cgroup ? "Cgroup" : "Session"; });

// A keeper's last act, with either way of finding its children: a child, a grandchild left to
// it by a parent that ended and one in a session of its own all go before it ends.
TEST(TreeKeeper, EndingEverythingBelowLeavesNothingWithEitherChildList) {
  for (auto how : {tree_keeper::ChildList::children_file, tree_keeper::ChildList::stat_scan}) {
    SCOPED_TRACE(how == tree_keeper::ChildList::children_file ? "children file" : "stat scan");
    Folder dir;
    std::string const script =
        "sleep 300 & echo $! >> pids; (sleep 301 & echo $! >> pids); "
        "setsid sh -c 'echo $$ >> pids; exec sleep 302' & "
        "while [ $(wc -l < pids) -lt 3 ]; do sleep 0.01; done; echo > ready; wait";
    std::string const ready = (dir.path() / "ready").string();
    own_children::SpawnWindow const window;
    pid_t const keeper = ::fork();
    if (keeper == 0) {
      // A group of its own, as a keeper leads: its last resort kills its group.
      if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(126);
      if (::fork() == 0) {
        if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      struct timespec const pause {0, 1'000'000};
      for (int i = 0; i < 10'000 && ::access(ready.c_str(), F_OK) != 0; ++i) (void)::nanosleep(&pause, nullptr);
      tree_keeper::end_everything_below(how);
      ::_exit(0);
    }
    ASSERT_TRUE(eventually([&] { return !alive(keeper); }));
    collect(keeper);
    auto const pids = pids_in(dir.path() / "pids");
    ASSERT_EQ(pids.size(), 3u);
    for (int pid : pids) EXPECT_FALSE(alive(pid)) << pid;
  }
}

// How many of `pids` run now.
std::size_t running(std::vector<int> const& pids) {
  return static_cast<std::size_t>(std::count_if(pids.begin(), pids.end(), [](int pid) { return alive(pid); }));
}

void tree_limit_holds() {
  Folder dir;
  // The first tree starts the guard and its thread, which count among the user's processes.
  {
    auto first = ContainedTree::create();
    pid_t const first_keeper = start_in(*first, "exit 0", dir.path());
    first.reset();
    collect(first_keeper);
  }
  auto tree = ContainedTree::create(TreeOptions{4});
  ASSERT_NE(tree->limit_hold(), LimitHold::none) << "an ordinary user's tree always has its limit held";
  // Its own process is one of the four; each child records itself and stays.
  pid_t const keeper = start_in(*tree,
                                "exec python3 -c \"\n"
                                "import os, time\n"
                                "started = 0\n"
                                "for i in range(12):\n"
                                "    try:\n"
                                "        if os.fork() == 0:\n"
                                "            open('pids', 'a').write('%d\\n' % os.getpid()); time.sleep(300); os._exit(0)\n"
                                "        started += 1\n"
                                "    except OSError:\n"
                                "        pass\n"
                                "open('started', 'w').write('%d\\n' % started)\n"
                                "time.sleep(300)\n"
                                "\"",
                                dir.path());
  ASSERT_TRUE(eventually([&] { return pids_in(dir.path() / "started").size() == 1; }, 30s));
  auto const started = static_cast<std::size_t>(pids_in(dir.path() / "started")[0]);
  EXPECT_LE(started, 3u) << "the program and at most three of its twelve";
  EXPECT_GE(started, 1u);
  ASSERT_TRUE(eventually([&] { return pids_in(dir.path() / "pids").size() == started; }));
  EXPECT_EQ(running(pids_in(dir.path() / "pids")), started);
  ASSERT_TRUE(tree->terminate());
  collect(keeper);
}

// A tree's limit on its processes holds, by the pids controller or by the user's process limit.
TEST(TreeLimitTest, ATreeHoldsNoMoreProcessesThanItsLimit) {
  test::expect_passes_as_ordinary_user("TreeLimitTest.Inner", tree_limit_holds);
}

TEST(TreeLimitTest, Inner) {
  if (!test::inner_ordinary_run()) GTEST_SKIP() << "run by ATreeHoldsNoMoreProcessesThanItsLimit as an ordinary user";
  tree_limit_holds();
}

class CgroupTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tree_hold() != TreeHold::cgroup) GTEST_SKIP() << "this machine gives no cgroup to divide";
  }
  Folder dir_;
};

TEST_F(CgroupTreeTest, TheLastOwnerEndsTheTreeAndRemovesItsCgroup) {
  auto tree = ContainedTree::create();
  auto const cgroup = tree->cgroup_path();
  ASSERT_TRUE(cgroup);
  ASSERT_TRUE(fs::exists(*cgroup / "cgroup.procs"));
  pid_t const keeper = start_in(*tree, "setsid -f sh -c 'echo $$ > escaped; exec sleep 304'; exit 0", dir_.path());
  ASSERT_TRUE(eventually([&] { return pids_in(dir_.path() / "escaped").size() == 1; }));
  int const escaped = pids_in(dir_.path() / "escaped")[0];
  tree.reset();
  EXPECT_FALSE(alive(escaped)) << "gone by the time the last owner has let go";
  EXPECT_FALSE(fs::exists(*cgroup));
  collect(keeper);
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
