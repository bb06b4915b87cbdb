// Trees found in /proc by session and by parent links, where no cgroup holds them. Plain system
// calls only and no logging, so that the program and its guard process share it.
#pragma once

#include <sys/types.h>

#include <vector>

namespace norvel::platform::tree_scan {

// Living processes of the session `root` leads, and every living descendant of `root` by parent
// links (a child that left the session while its parent still lives); never `root` itself, the
// calling process or pid 1.
std::vector<pid_t> members(pid_t root);

// Holds `root` still (so that, as a child subreaper, it keeps what is orphaned below it as its
// own children), kills the members in rounds until a scan finds none or the rounds run out, then
// kills `root`. False when the system refused to signal one of them.
bool kill_tree(pid_t root);

}  // namespace norvel::platform::tree_scan
