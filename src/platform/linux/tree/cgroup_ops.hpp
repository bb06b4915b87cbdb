// The few cgroup v2 file operations a process tree needs, on open folder descriptors. Plain
// system calls only and no logging, so that the program and its guard process share them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace norvel::platform::cgroup_ops {

// Kills every process in the cgroup and below it (cgroup.kill). 0 or an errno.
int kill_all(int cgroup_fd);

// Waits until no process is left in the cgroup or below it, for at most `limit`. True when empty.
bool wait_empty(int cgroup_fd, std::chrono::milliseconds limit);

// Removes the cgroup `name` of `parent_fd` and every cgroup below it, the deepest first. 0 or an
// errno (EBUSY while a process is left).
int remove_tree(int parent_fd, char const* name);

// Appends the processes in the cgroup and below it (cgroup.procs of each).
void procs(int cgroup_fd, std::vector<pid_t>& out);

// Writes `text` to the cgroup's file `name`. 0 or an errno.
int write_file(int cgroup_fd, char const* name, char const* text);

// Whether the cgroup's file `name` lists `word` among its space-separated words.
bool lists(int cgroup_fd, char const* name, char const* word);

// A cgroup name of our own making: not empty, no "/", neither "." nor "..".
bool plain_name(char const* name);

}  // namespace norvel::platform::cgroup_ops
