// The processes below a process, by the parent links /proc gives: for tests and benchmarks that
// check what a program started, or measure it.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

namespace norvel::test {

struct ProcStat {
  char state = 0;  // 'Z' for a zombie
  int parent = 0;
};

// What /proc/<pid>/stat says, or nothing when no process has the number.
inline std::optional<ProcStat> proc_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto const close = line.rfind(')');  // the command name in parentheses may hold spaces
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  ProcStat stat;
  rest >> stat.state >> stat.parent;
  return stat;
}

// Every process below `root`, not `root` itself; zombies only when asked for.
inline std::set<int> descendants(int root, bool with_zombies = false) {
  std::multimap<int, int> children;
  std::error_code ec;
  for (auto const& e : std::filesystem::directory_iterator("/proc", ec)) {
    auto const name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int const pid = std::stoi(name);
    auto const stat = proc_stat(pid);
    if (stat && (with_zombies || stat->state != 'Z')) children.emplace(stat->parent, pid);
  }
  std::set<int> found;
  std::set<int> next{root};
  while (!next.empty()) {
    int const at = *next.begin();
    next.erase(next.begin());
    auto [from, to] = children.equal_range(at);
    for (auto it = from; it != to; ++it) {
      if (found.insert(it->second).second) next.insert(it->second);
    }
  }
  return found;
}

// The cgroup.procs file of this process's own cgroup, when it may write it (empty otherwise): a
// process moved there has left the cgroup of the tree that held it.
inline std::string own_cgroup_procs() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line, relative;
  while (std::getline(cgroups, line))
    if (line.starts_with("0::")) relative = line.substr(3);
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, type;
  while (mounts >> device >> point >> type) {
    std::getline(mounts, line);
    if (type != "cgroup2") continue;
    auto const procs = std::filesystem::path(point) / relative.substr(relative.starts_with("/") ? 1 : 0) / "cgroup.procs";
    if (::access(procs.c_str(), W_OK) == 0) return procs.string();
  }
  return {};
}

}  // namespace norvel::test
