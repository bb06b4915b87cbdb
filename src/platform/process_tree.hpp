// A child process together with every process it starts, ended as one.
#pragma once

#include "common/result.hpp"

namespace norvel::platform {

// Owned by shared references. Dropping the last one ends whatever is still alive in the tree,
// so no process of it outlives its last owner. A tree is also ended when this program ends,
// however it ends (SIGKILL included), by a guard process the program keeps for that.
class ProcessTree {
 public:
  virtual ~ProcessTree() = default;

  // Kills every process of the tree now, without waiting for them to be gone. An error names a
  // process that could not be killed; the others are killed all the same.
  virtual Result<void> terminate() = 0;
};

// How the trees made from now on are held together.
//  - cgroup: each tree gets a cgroup of its own below this program's, and ending the tree kills
//    the cgroup whole. Whatever a process of it does (fork, double-fork, setsid, killing its
//    parent or the tree's first process) it stays in, unless it writes itself into another cgroup
//    of the same user, which a same-user process may do on a delegated hierarchy.
//  - session: where this program has no cgroup it may divide (no cgroup2 file system, or its
//    cgroup is not its user's, as in a login session's scope), a tree is the session its first
//    process leads together with that process's descendants; a process that both leaves the
//    session (setsid) and loses every ancestor in the tree can escape it. The program logs this
//    once, at the first tree.
enum class TreeHold { cgroup, session };

// What new trees get on this system; found once, on first use.
TreeHold tree_hold();

}  // namespace norvel::platform
