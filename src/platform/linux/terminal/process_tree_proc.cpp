// Process trees as sessions: members are found in /proc by session id and by parent links.
#include "platform/process_tree.hpp"

#include "common/result.hpp"
#include "platform/linux/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace norvel::platform {
namespace {

struct ProcEntry {
  pid_t ppid = 0;
  pid_t session = 0;
  char state = '?';
};

// One process's state, parent and session from its stat line, read with plain system calls: a
// scan reads this for every process on the machine, more than once while a tree dies.
std::optional<ProcEntry> read_stat(int proc_fd, char const* pid) {
  std::array<char, 32> path{};
  if (std::snprintf(path.data(), path.size(), "%s/stat", pid) >= static_cast<int>(path.size())) return std::nullopt;
  UniqueFd const fd(::openat(proc_fd, path.data(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // The fields wanted follow the command name closely; the rest of the line is not needed.
  std::array<char, 512> line{};
  ssize_t got;
  do {
    got = ::read(fd.get(), line.data(), line.size() - 1);
  } while (got < 0 && errno == EINTR);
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

std::unordered_map<pid_t, ProcEntry> scan_processes() {
  std::unordered_map<pid_t, ProcEntry> out;
  std::unique_ptr<DIR, decltype(&::closedir)> const dir(::opendir("/proc"), &::closedir);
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

// Living members: the session the root leads, and every descendant of the root by parent links
// (which also finds a child that left the session while its parent still lives).
std::vector<pid_t> living_members(pid_t root) {
  auto const all = scan_processes();
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  for (auto const& [pid, e] : all) children[e.ppid].push_back(pid);
  std::unordered_set<pid_t> members;
  for (auto const& [pid, e] : all)
    if (e.session == root) members.insert(pid);
  std::vector<pid_t> queue{root};
  while (!queue.empty()) {
    pid_t const p = queue.back();
    queue.pop_back();
    for (pid_t c : children[p])
      if (members.insert(c).second) queue.push_back(c);
  }
  std::vector<pid_t> out;
  pid_t const self = getpid();
  for (pid_t pid : members) {
    auto const it = all.find(pid);
    if (pid == self || pid <= 1 || it == all.end() || it->second.state == 'Z') continue;
    out.push_back(pid);
  }
  return out;
}

class SessionTree final : public ProcessTree {
 public:
  explicit SessionTree(pid_t pid) : pid_(pid) {}

  ~SessionTree() override {
    (void)kill_all();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  Result<void> terminate() override { return kill_all(); }

 private:
  Result<void> kill_all() {
    std::lock_guard lock(mutex_);
    // The root stays unreaped until this object is gone, so its number cannot name another
    // process's session meanwhile. It is held still first: a root that is a keeper (a child
    // subreaper) keeps what dies below it as zombies and what is orphaned below it as its
    // children, so the scan finds every process of the tree, and it cannot end by itself.
    std::optional<int> refused;
    if (::kill(pid_, SIGSTOP) < 0 && errno == EPERM) refused = EPERM;
    for (int round = 0; round < 200 && !refused; ++round) {
      auto members = living_members(pid_);
      std::erase(members, pid_);
      if (members.empty()) break;
      for (pid_t pid : members)
        if (::kill(pid, SIGKILL) < 0 && errno == EPERM) refused = EPERM;
      timespec pause{0, 1'000'000};
      nanosleep(&pause, nullptr);
    }
    (void)::kill(pid_, SIGKILL);
    if (refused) return os_error(*refused);
    return ok();
  }

  pid_t const pid_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<ProcessTree> adopt_session_leader(int pid) {
  return std::make_shared<SessionTree>(static_cast<pid_t>(pid));
}

}  // namespace norvel::platform
