#include "platform/linux/tree/tree_scan.hpp"

#include "platform/linux/tree/cgroup_ops.hpp"

#include <array>
#include <cerrno>
#include <chrono>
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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace norvel::platform::tree_scan {
namespace {

// One process's stat line: a scan reads this for every process on the machine, more than once
// while a tree dies, so no streams.
bool read_stat(int proc_fd, char const* pid, Proc& out) {
  std::array<char, 32> path{};
  if (std::snprintf(path.data(), path.size(), "%s/stat", pid) >= static_cast<int>(path.size())) return false;
  int const fd = ::openat(proc_fd, path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 1024> line{};
  ssize_t got;
  do {
    got = ::read(fd, line.data(), line.size() - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return false;
  std::string_view const text(line.data(), static_cast<std::size_t>(got));
  // The command name sits in parentheses and may itself hold spaces and parentheses; nothing
  // after it does.
  auto const close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return false;
  char const* at = text.data() + close + 1;
  while (*at == ' ') ++at;
  out.state = *at++;
  // From the parent on: ppid, pgrp, session, ... , and the start time nineteenth.
  unsigned long long fields[19];
  for (auto& f : fields) {
    char* end = nullptr;
    f = std::strtoull(at, &end, 10);
    if (end == at) return false;
    at = end;
  }
  out.ppid = static_cast<pid_t>(fields[0]);
  out.session = static_cast<pid_t>(fields[2]);
  out.start = fields[18];
  return true;
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::vector<Proc> snapshot() {
  std::vector<Proc> out;
  std::unique_ptr<DIR, CloseDir> const dir(::opendir("/proc"));
  if (!dir) return out;
  int const proc_fd = ::dirfd(dir.get());
  while (dirent* d = ::readdir(dir.get())) {
    char* end = nullptr;
    long const n = std::strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != '\0' || n <= 0) continue;
    Proc p;
    p.pid = static_cast<pid_t>(n);
    if (read_stat(proc_fd, d->d_name, p)) out.push_back(p);
  }
  return out;
}

bool adopted(Proc const& p, Seeds const& seeds, pid_t self, pid_t self_session) {
  return seeds.kept != nullptr && p.ppid == self && p.session != self_session && !seeds.kept(p);
}

// Every process below `seeds`, zombies included.
std::vector<Proc> reachable(Seeds const& seeds) {
  auto const all = snapshot();
  pid_t const self = ::getpid();
  pid_t const self_session = ::getsid(0);
  std::unordered_map<pid_t, std::vector<std::size_t>> children;
  std::unordered_map<pid_t, std::size_t> index;
  for (std::size_t i = 0; i < all.size(); ++i) {
    children[all[i].ppid].push_back(i);
    index.emplace(all[i].pid, i);
  }
  std::unordered_set<pid_t> found;
  std::vector<pid_t> queue;
  auto take = [&](pid_t pid) {
    if (found.insert(pid).second) queue.push_back(pid);
  };
  if (seeds.root > 1) queue.push_back(seeds.root);
  for (auto const& p : all)
    if ((seeds.session > 1 && p.session == seeds.session) || adopted(p, seeds, self, self_session)) take(p.pid);
  if (seeds.cgroup_fd >= 0) {
    std::vector<pid_t> in_cgroup;
    cgroup_ops::procs(seeds.cgroup_fd, in_cgroup);
    for (pid_t pid : in_cgroup) take(pid);
  }
  while (!queue.empty()) {
    pid_t const p = queue.back();
    queue.pop_back();
    if (auto it = children.find(p); it != children.end())
      for (std::size_t i : it->second) take(all[i].pid);
  }
  std::vector<Proc> out;
  for (pid_t pid : found) {
    auto const it = index.find(pid);
    // Nothing of this process's own session is ever a tree's: no member can join it.
    if (pid == seeds.root || pid == self || pid <= 1 || it == index.end() || all[it->second].session == self_session)
      continue;
    out.push_back(all[it->second]);
  }
  return out;
}

// 0, or the error of a signal the system refused. A process that is gone, or whose number now
// names another, is left alone.
int signal_if_same(Proc const& p, int sig) {
  int const fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
  if (fd < 0) {
    if (errno != ENOSYS) return 0;
    Proc now;
    if (!read_proc(p.pid, now) || now.start != p.start) return 0;
    return ::kill(p.pid, sig) == 0 || errno == ESRCH ? 0 : errno;
  }
  Proc now;
  int err = 0;
  // The descriptor holds the process it was opened for: the same start means the one found.
  if (read_proc(p.pid, now) && now.start == p.start &&
      ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) != 0 && errno != ESRCH)
    err = errno;
  ::close(fd);
  return err;
}

void pause_briefly() {
  timespec pause{0, 1'000'000};
  ::nanosleep(&pause, nullptr);
}

}  // namespace

bool read_proc(pid_t pid, Proc& out) {
  std::array<char, 24> name{};
  std::snprintf(name.data(), name.size(), "%d", static_cast<int>(pid));
  int const proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return false;
  out.pid = pid;
  bool const got = read_stat(proc_fd, name.data(), out);
  ::close(proc_fd);
  return got;
}

std::vector<Proc> members(Seeds const& seeds) {
  auto all = reachable(seeds);
  std::erase_if(all, [](Proc const& p) { return p.state == 'Z'; });
  return all;
}

int kill_tree(Seeds const& seeds) {
  using clock = std::chrono::steady_clock;
  bool refused = seeds.root > 1 && ::kill(seeds.root, SIGSTOP) < 0 && errno == EPERM;
  bool emptied = false;
  auto const deadline = clock::now() + std::chrono::seconds(5);
  while (!refused && clock::now() < deadline) {
    if (seeds.cgroup_fd >= 0) (void)cgroup_ops::kill_all(seeds.cgroup_fd);
    auto const found = members(seeds);
    if (found.empty()) {
      emptied = true;
      break;
    }
    for (auto const& p : found)
      if (signal_if_same(p, SIGKILL) == EPERM) refused = true;
    pause_briefly();
  }
  if (seeds.root > 1) {
    (void)::kill(seeds.root, SIGKILL);
    // A root of our own: once it is dead, its zombie children have come to us.
    for (auto const until = clock::now() + std::chrono::seconds(1); clock::now() < until;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(seeds.root), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
        break;
      pause_briefly();
    }
  }
  if (seeds.kept != nullptr) {
    pid_t const self = ::getpid();
    pid_t const self_session = ::getsid(0);
    for (auto const& p : snapshot())
      if (p.state == 'Z' && adopted(p, seeds, self, self_session)) (void)::waitpid(p.pid, nullptr, WNOHANG);
  }
  return refused ? EPERM : emptied ? 0 : EAGAIN;
}

}  // namespace norvel::platform::tree_scan
