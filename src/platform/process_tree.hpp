// A child process together with every process it starts, ended as one.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <optional>

namespace norvel::platform {

// Owned by shared references. Dropping the last one ends whatever is still alive in the tree,
// so no process of it outlives its last owner. A tree is also ended when this program ends,
// however it ends (SIGKILL included), by a guard process the program keeps for that.
class ProcessTree {
 public:
  virtual ~ProcessTree() = default;

  // Kills every process of the tree now and again until a look finds none left; those killed
  // last may not be collected yet when it returns. An error names a process that could not be
  // killed; the others are killed all the same.
  virtual Result<void> terminate() = 0;
};

// How a tree is held together. Every tree has a keeper between this program and its first
// program, and the keeper and this program are child subreapers: a process of the tree that
// double-forks, calls setsid or loses its parent stays below the keeper, and below this program
// when the keeper itself is killed. Ending a tree kills, in rounds until none is left, every
// descendant of its keeper, every process still in the keeper's session, and every process this
// program adopted that neither it started nor shares its session (no process of a tree can join
// it), besides:
//  - cgroup: the tree's own cgroup below this program's, killed whole (cgroup.kill), so that also
//    a process that left for another cgroup of the user and was orphaned is found again;
//  - session: where this program has no cgroup it may divide (no cgroup2 file system, or its
//    cgroup is not its user's, as in a login session's scope), parentage and the session alone;
//    the same guarantee, since every process of the tree stays below the keeper or this program.
// The program logs which, once, at the first tree.
enum class TreeHold { cgroup, session };

// What new trees get on this system; found once, on first use.
TreeHold tree_hold();

// How a limit on the number of a tree's processes is held:
//  - cgroup: the pids controller of the tree's cgroup (pids.max);
//  - user_processes: where no pids controller is delegated, the limit on the user's processes
//    (RLIMIT_NPROC, soft and hard) set in the keeper to the user's count at the tree's start plus
//    the tree's limit: the tree can never hold more, but the user's other processes started
//    meanwhile leave it less room;
//  - none: neither (this program runs as root, whom RLIMIT_NPROC does not bind, and no pids
//    controller is delegated): the limit is not held.
enum class LimitHold { cgroup, user_processes, none };

struct TreeOptions {
  // Processes the tree may hold at once besides its keeper; none: no limit of its own.
  std::optional<std::uint32_t> max_processes = std::nullopt;
};

}  // namespace norvel::platform
