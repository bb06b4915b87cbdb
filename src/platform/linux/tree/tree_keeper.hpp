// The loop of a tree's keeper: the process between this program and a tree's first program. It
// is a child subreaper, so whatever is orphaned below it (a double fork, a parent killed) stays
// its child, and it lives until nothing is left below it. Async-signal-safe calls only: it runs
// in a fork of a threaded process and never runs another program.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvel::platform::tree_keeper {

// The signal the keeper asks for at its parent's end; caught, never ignored.
inline constexpr int parent_death_signal = SIGALRM;

// Kills every pid in the text of a children file; gives how many.
inline int kill_listed(int fd) noexcept {
  int found = 0;
  long pid = 0;
  bool in_number = false;
  char buffer[512];
  for (;;) {
    ssize_t const got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      char const c = buffer[i];
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        (void)::kill(static_cast<pid_t>(pid), SIGKILL);
        ++found;
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) {
    (void)::kill(static_cast<pid_t>(pid), SIGKILL);
    ++found;
  }
  return found;
}

// The parent's pid in the stat line of /proc/<name>, or -1.
inline long parent_in_stat(int proc_fd, char const* name) noexcept {
  char path[64];
  std::size_t n = 0;
  for (; name[n] != '\0' && n + 6 < sizeof path; ++n) path[n] = name[n];
  for (char const* rest = "/stat"; *rest != '\0'; ++rest) path[n++] = *rest;
  path[n] = '\0';
  int const fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char line[1024];
  ssize_t got = 0;
  while ((got = ::read(fd, line, sizeof line - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (got <= 0) return -1;
  // "pid (name) state ppid ...": the name may hold anything, so the last ')' ends it.
  ssize_t close_at = got - 1;
  while (close_at >= 0 && line[close_at] != ')') --close_at;
  ssize_t i = close_at + 4;  // past ") S "
  if (close_at < 0 || i >= got) return -1;
  long ppid = 0;
  for (; i < got && line[i] >= '0' && line[i] <= '9'; ++i) ppid = ppid * 10 + (line[i] - '0');
  return ppid;
}

// Kills every process whose parent is this one, found by reading each process's stat line: the
// children file needs a kernel option some kernels are built without. Gives how many, or -1 when
// /proc cannot be read at all.
inline int kill_scanned() noexcept {
  int const proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return -1;
  long const self = static_cast<long>(::getpid());
  int found = 0;
  char entries[4096];
  for (;;) {
    long const got = ::syscall(SYS_getdents64, proc_fd, entries, sizeof entries);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // A getdents64 record: inode (8 bytes), offset (8), length (2), type (1), name.
      unsigned short length = 0;
      __builtin_memcpy(&length, entries + at + 16, sizeof length);
      char const* name = entries + at + 19;
      if (length == 0) break;
      at += length;
      bool digits = name[0] != '\0';
      long pid = 0;
      for (char const* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          digits = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      if (!digits || pid == self || parent_in_stat(proc_fd, name) != self) continue;
      (void)::kill(static_cast<pid_t>(pid), SIGKILL);
      ++found;
    }
  }
  ::close(proc_fd);
  return found;
}

// Where the keeper finds its children: the children file when the kernel has it, each process's
// stat line otherwise. A test forces the second.
enum class ChildList { children_file, stat_scan };

// The keeper's children as /proc lists them, each killed: only its own children, not yet
// collected, whose numbers cannot have passed to another process. Gives how many it found, or -1
// when /proc cannot be read.
inline int kill_children(ChildList how = ChildList::children_file) noexcept {
  if (how == ChildList::children_file) {
    // The keeper has one thread: its children are this thread's.
    int const fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      int const found = kill_listed(fd);
      ::close(fd);
      return found;
    }
  }
  return kill_scanned();
}

// Kills and collects in rounds until nothing is left below the keeper: what a killed child leaves
// is orphaned to the keeper, a subreaper, and killed in the next round.
inline void end_everything_below(ChildList how = ChildList::children_file) noexcept {
  for (;;) {
    int const found = kill_children(how);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
    }
    if (ended < 0 && errno == ECHILD) return;
    if (found < 0) {
      // With no /proc to read, the keeper's process group goes at once, the keeper with it: a
      // wait for what is below to end by itself could last for ever. What left the group is
      // passed on; that is all there is to do without a list.
      (void)::kill(0, SIGKILL);
      return;
    }
    struct timespec const pause {0, 1'000'000};
    (void)::nanosleep(&pause, nullptr);
  }
}

// A keeper killed outright at its parent's end would pass what it adopted (double-forked,
// detached) on to a process that knows nothing of the tree, racing the guard that ends the tree;
// instead it ends everything below itself, in the handler itself so that no wait can keep it
// from that, and then ends.
inline void on_parent_gone(int) {
  end_everything_below();
  ::_exit(0);
}

// Asks for parent_death_signal at the end of the thread that forked the keeper; 0 or an errno.
inline int end_with_parent() noexcept {
  struct sigaction caught {};
  caught.sa_handler = on_parent_gone;
  sigemptyset(&caught.sa_mask);
  if (::sigaction(parent_death_signal, &caught, nullptr) != 0) return errno;
  if (::prctl(PR_SET_PDEATHSIG, parent_death_signal) != 0) return errno;
  return 0;
}

// Collects every process that ends below the keeper until none is left; when `program` ends,
// writes its code (an int: the exit code, or 128 plus the signal) to `exit_fd`. Gives that code.
inline int keep(pid_t program, int exit_fd) noexcept {
  int code = 0;
  for (;;) {
    int status = 0;
    pid_t const ended = ::waitpid(-1, &status, 0);
    if (ended < 0) {
      if (errno == EINTR) continue;
      return code;  // nothing is left
    }
    if (ended == program) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      (void)!::write(exit_fd, &code, sizeof code);
    }
  }
}

}  // namespace norvel::platform::tree_keeper
