// Trees found in /proc by parentage, by session and by cgroup, and ended in rounds until a look
// finds nothing left. No logging, so that the program and its guard process share it.
#pragma once

#include <sys/types.h>

#include <vector>

namespace norvel::platform::tree_scan {

struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t session = 0;
  char state = '?';
  // Clock ticks from boot to the process's start: with the number, who the process is.
  unsigned long long start = 0;
};

// Where a tree's processes are found; what is found is followed down by parent links.
struct Seeds {
  pid_t root = -1;     // the tree's first process (a keeper, a child subreaper): its descendants
  pid_t session = -1;  // the session the first process led: whatever is still in it
  int cgroup_fd = -1;  // the tree's cgroup: whatever is in it or below it
  // Children of the calling process (a child subreaper) that it adopted when their keeper died:
  // outside its own session, which no process of a tree can join, and not `kept` (children it
  // started itself, and what it leaves alone). Null: none are looked for.
  bool (*kept)(Proc const&) = nullptr;
};

// What /proc says of one process now; none when it is gone.
bool read_proc(pid_t pid, Proc& out);

// The living members of the tree: never the root, the caller or pid 1.
std::vector<Proc> members(Seeds const& seeds);

// Holds the root still (it keeps what is orphaned below it as its children), kills the members
// in rounds until a look finds none, then the root, and collects the zombies the caller adopted.
// A process is signalled only while it is still the one that was found (number and start).
// 0; EPERM when the system refused to signal one of them; EAGAIN when members still came after
// a few seconds of rounds (the others are killed all the same).
int kill_tree(Seeds const& seeds);

}  // namespace norvel::platform::tree_scan
