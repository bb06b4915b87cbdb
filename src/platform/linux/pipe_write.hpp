// Writing to a pipe whose reader may be gone.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

namespace norvel::platform {

namespace detail {
// Set on threads that keep SIGPIPE blocked for good (hold_pipe_signal_on_this_thread).
inline thread_local bool pipe_signal_held = false;

inline sigset_t pipe_signal_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}
}  // namespace detail

// A write to a pipe whose reader is gone raises SIGPIPE, which would end this process. The
// signal is held back on this thread for the one call (or for good, on a holding thread) and,
// when the call raised it, taken off again, so the caller sees EPIPE instead; other threads and
// child processes keep their own handling of the signal.
inline ssize_t write_without_sigpipe(int fd, char const* data, std::size_t size) {
  sigset_t const pipe_only = detail::pipe_signal_only();
  timespec const no_wait{0, 0};
  if (detail::pipe_signal_held) {
    ssize_t const n = ::write(fd, data, size);
    if (n < 0 && errno == EPIPE) {
      int const saved = errno;
      sigtimedwait(&pipe_only, nullptr, &no_wait);
      errno = saved;
    }
    return n;
  }
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending;
  sigpending(&pending);
  bool const already_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t const n = ::write(fd, data, size);
  int const saved = errno;
  if (n < 0 && saved == EPIPE && !already_pending) sigtimedwait(&pipe_only, nullptr, &no_wait);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return n;
}

}  // namespace norvel::platform
