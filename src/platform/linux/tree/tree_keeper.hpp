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
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvel::platform::tree_keeper {

// The signal the keeper asks for at its parent's end; caught, never ignored.
inline constexpr int parent_death_signal = SIGALRM;

// The keeper's children as /proc lists them, each killed: only its own children, not yet
// collected, whose numbers cannot have passed to another process. Gives how many it found, or -1
// when the list cannot be read.
inline int kill_children() noexcept {
  // The keeper has one thread: its children are this thread's.
  int const fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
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
  ::close(fd);
  return found;
}

// Kills and collects in rounds until nothing is left below the keeper: what a killed child leaves
// is orphaned to the keeper, a subreaper, and killed in the next round.
inline void end_everything_below() noexcept {
  for (;;) {
    int const found = kill_children();
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
    }
    if (ended < 0 && errno == ECHILD) return;
    if (found < 0) {
      // Without the list, the keeper's process group goes at once, the keeper with it: a wait
      // for what is below to end by itself could last for ever.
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
