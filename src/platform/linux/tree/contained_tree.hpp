// Process trees for code that starts the tree's first process itself (fork or clone, then exec):
// the tree is made first, the child joins it before it runs anything, and the parent names it.
#pragma once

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
  // it (a limit of the hierarchy, say) leaves it to its session, with a warning.
  static std::shared_ptr<ContainedTree> create();

  // Kills what is left, waits (a few seconds at most) until it is gone and removes its cgroup.
  ~ContainedTree() override;

  // In the child between fork and exec, before it runs anything else: joins the tree and makes
  // the child the leader of a new session, and so of a new process group (a child that already
  // leads one keeps it). Only async-signal-safe calls; gives 0, or the errno of the failed step.
  int join_from_child() const noexcept;

  // In the parent once the child runs. The caller waits for the child itself, and only after
  // terminate() has returned: until then its number names the session a session-held tree kills.
  void set_root(pid_t root);

  Result<void> terminate() override;

  TreeHold hold() const { return cgroup_ ? TreeHold::cgroup : TreeHold::session; }
  // The tree's cgroup folder; none for a session-held tree.
  std::optional<std::filesystem::path> cgroup_path() const;

  // Made only by create().
  struct Cgroup {
    std::string name;
    std::filesystem::path path;
    UniqueFd dir;
    UniqueFd procs;  // cgroup.procs, open for writing before the child starts
  };
  explicit ContainedTree(std::optional<Cgroup> cgroup);

 private:
  std::optional<Cgroup> cgroup_;
  mutable std::mutex mutex_;
  pid_t root_ = -1;
};

// Makes the trees made from now on use `hold` (nothing: what the system allows), so that the
// session fallback can be tried where cgroups work. Asking for cgroups where they cannot be had
// still gives sessions.
void override_tree_hold(std::optional<TreeHold> hold);

// The guard process's id, -1 while none runs; for tests that kill it.
pid_t tree_guard_pid();

}  // namespace norvel::platform
