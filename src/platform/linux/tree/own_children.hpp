// The children this process started itself that lead sessions of their own: everything else
// that is its child and sits in another session has been adopted (this process is a child
// subreaper), from a tree whose keeper died or from a child of ours that left it orphaned, and
// is ended with the trees; what sits in the session of a child started to live on its own is not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

namespace norvel::platform::own_children {

using Lock = std::shared_timed_mutex;

// Held by a starter from before its fork until the child is noted, so that no look for adopted
// children takes a child of our own, not noted yet, for one.
class SpawnWindow {
 public:
  SpawnWindow();

 private:
  std::shared_lock<Lock> lock_;
};

// A tree's keeper, or the guard.
void note(pid_t pid);
// A child that leads a session of its own and holds nothing of a tree (a program started to live
// on after this one): neither it nor what stays in its session is ever ended with the trees.
void note_outside_trees(pid_t pid);
// Once the child has been collected: its number may name another process from then on.
void forget(pid_t pid);
bool is_own(pid_t pid);
// Whether `session` is led by a child noted outside the trees.
bool outside_trees(pid_t session);

// No spawn window open while it is held; empty when none closed within `limit` (a caller that
// holds a window itself never gets it).
std::unique_lock<Lock> no_spawn_under_way(std::chrono::milliseconds limit);

}  // namespace norvel::platform::own_children
