#include "platform/linux/tree/tree_scan.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace norvel::platform::tree_scan {
namespace {

struct ProcEntry {
  pid_t ppid = 0;
  pid_t session = 0;
  char state = '?';
};

// One process's state, parent and session from its stat line: a scan reads this for every
// process on the machine, more than once while a tree dies, so no streams and no allocation.
std::optional<ProcEntry> read_stat(int proc_fd, char const* pid) {
  std::array<char, 32> path{};
  if (std::snprintf(path.data(), path.size(), "%s/stat", pid) >= static_cast<int>(path.size())) return std::nullopt;
  int const fd = ::openat(proc_fd, path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The fields wanted follow the command name closely; the rest of the line is not needed.
  std::array<char, 512> line{};
  ssize_t got;
  do {
    got = ::read(fd, line.data(), line.size() - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  std::string_view const text(line.data(), static_cast<std::size_t>(got));
  // The command name sits in parentheses and may itself hold spaces and parentheses; nothing
  // after it does.
  auto const close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  ProcEntry e;
  char const* at = text.data() + close + 1;
  while (*at == ' ') ++at;
  e.state = *at++;
  long fields[3];
  for (long& f : fields) {
    char* end = nullptr;
    f = std::strtol(at, &end, 10);
    if (end == at) return std::nullopt;
    at = end;
  }
  e.ppid = static_cast<pid_t>(fields[0]);
  e.session = static_cast<pid_t>(fields[2]);
  return e;
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::unordered_map<pid_t, ProcEntry> scan_processes() {
  std::unordered_map<pid_t, ProcEntry> out;
  std::unique_ptr<DIR, CloseDir> const dir(::opendir("/proc"));
  if (!dir) return out;
  int const proc_fd = ::dirfd(dir.get());
  while (dirent* d = ::readdir(dir.get())) {
    char* end = nullptr;
    long const n = std::strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != '\0' || n <= 0) continue;
    if (auto e = read_stat(proc_fd, d->d_name)) out.emplace(static_cast<pid_t>(n), *e);
  }
  return out;
}

}  // namespace

std::vector<pid_t> members(pid_t root) {
  auto const all = scan_processes();
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  for (auto const& [pid, e] : all) children[e.ppid].push_back(pid);
  std::unordered_set<pid_t> found;
  for (auto const& [pid, e] : all)
    if (e.session == root) found.insert(pid);
  std::vector<pid_t> queue{root};
  while (!queue.empty()) {
    pid_t const p = queue.back();
    queue.pop_back();
    for (pid_t c : children[p])
      if (found.insert(c).second) queue.push_back(c);
  }
  std::vector<pid_t> out;
  pid_t const self = ::getpid();
  for (pid_t pid : found) {
    auto const it = all.find(pid);
    if (pid == root || pid == self || pid <= 1 || it == all.end() || it->second.state == 'Z') continue;
    out.push_back(pid);
  }
  return out;
}

bool kill_tree(pid_t root) {
  bool refused = ::kill(root, SIGSTOP) < 0 && errno == EPERM;
  for (int round = 0; round < 200 && !refused; ++round) {
    auto const found = members(root);
    if (found.empty()) break;
    for (pid_t pid : found)
      if (::kill(pid, SIGKILL) < 0 && errno == EPERM) refused = true;
    timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  (void)::kill(root, SIGKILL);
  return !refused;
}

}  // namespace norvel::platform::tree_scan
