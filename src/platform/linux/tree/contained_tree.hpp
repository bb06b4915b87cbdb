// Process trees for code that starts the tree's keeper itself (fork, then the keeper forks the
// program): the tree is made first, the keeper joins it before it runs anything, and the parent
// names it.
#pragma once

#include "platform/linux/tree/own_children.hpp"
#include "platform/linux/unique_fd.hpp"
#include "platform/process_tree.hpp"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace norvel::platform {

class ContainedTree final : public ProcessTree {
 public:
  // A new tree with nothing in it yet, held as tree_hold() says. A cgroup that cannot be made for
  // it (a limit of the hierarchy, say) leaves it to parentage and its session, with a warning.
  // The first tree makes this process a child subreaper and keeps its memory private.
  static std::shared_ptr<ContainedTree> create(TreeOptions options = {});

  // Kills what is left, waits (a few seconds at most) until it is gone and removes its cgroup.
  ~ContainedTree() override;

  // In the keeper between fork and anything else: joins the tree, makes the keeper the leader of
  // a new session, and so of a new process group, a child subreaper, and bound by the tree's
  // limit. Only async-signal-safe calls; gives 0, or the errno of the failed step.
  int join_from_child() const noexcept;

  // In the parent once the keeper runs (it is noted as a child of our own). The caller collects
  // the keeper itself, only after terminate() has returned, and then forgets it
  // (own_children::forget): until then its number names what the tree kills.
  void set_root(pid_t root);

  Result<void> terminate() override;

  TreeHold hold() const { return cgroup_ ? TreeHold::cgroup : TreeHold::session; }
  LimitHold limit_hold() const { return limit_hold_; }
  // The tree's cgroup folder; none for a session-held tree.
  std::optional<std::filesystem::path> cgroup_path() const;

  // Made only by create().
  struct Cgroup {
    std::string name;
    std::filesystem::path path;
    UniqueFd dir;
    UniqueFd procs;  // cgroup.procs, open for writing before the keeper starts
  };
  ContainedTree(std::optional<Cgroup> cgroup, LimitHold limit_hold,
                unsigned long user_process_limit);

 private:
  // 0 or an errno, as tree_scan::kill_tree gives them.
  int end_all();

  std::optional<Cgroup> cgroup_;
  LimitHold const limit_hold_;
  unsigned long const
      user_process_limit_;  // RLIMIT_NPROC for the keeper, when that holds the limit
  mutable std::mutex mutex_;
  pid_t root_ = -1;
  std::string root_text_;  // as the guard was told of it
};

// Makes the trees made from now on use `hold` (nothing: what the system allows), so that the
// session fallback can be tried where cgroups work. Asking for cgroups where they cannot be had
// still gives sessions. NORVEL_TREE_HOLD=session in the environment asks the same of a program.
void override_tree_hold(std::optional<TreeHold> hold);

// The guard process's id, -1 while none runs; for tests that kill it.
pid_t tree_guard_pid();

}  // namespace norvel::platform
