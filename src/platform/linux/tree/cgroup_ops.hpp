// The few cgroup v2 file operations a process tree needs, on open folder descriptors. Plain
// system calls only and no logging, so that the program and its guard process share them.
#pragma once

#include <chrono>

namespace norvel::platform::cgroup_ops {

// Kills every process in the cgroup and below it (cgroup.kill). 0 or an errno.
int kill_all(int cgroup_fd);

// Waits until no process is left in the cgroup or below it, for at most `limit`. True when empty.
bool wait_empty(int cgroup_fd, std::chrono::milliseconds limit);

// Removes the cgroup `name` of `parent_fd` and every cgroup below it, the deepest first. 0 or an
// errno (EBUSY while a process is left).
int remove_tree(int parent_fd, char const* name);

// A cgroup name of our own making: not empty, no "/", neither "." nor "..".
bool plain_name(char const* name);

}  // namespace norvel::platform::cgroup_ops
