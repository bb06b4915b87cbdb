// The loop of a tree's keeper: the process between this program and a tree's first program. It
// is a child subreaper, so whatever is orphaned below it (a double fork, a parent killed) stays
// its child, and it lives until nothing is left below it. Async-signal-safe calls only: it runs
// in a fork of a threaded process and never runs another program.
#pragma once

#include <cerrno>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvel::platform::tree_keeper {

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
