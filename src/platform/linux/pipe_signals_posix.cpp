/*
 * Keeps SIGPIPE blocked on the calling thread across many writes, until released.
 */
#include "platform/pipe_signals.hpp"

#include "platform/linux/pipe_write.hpp"

#include <csignal>

#include <pthread.h>

namespace norvel::platform {

void hold_pipe_signal_on_this_thread() {
  sigset_t const pipe_only = detail::pipe_signal_only();
  // Set only on success, because write_without_sigpipe skips its own blocking when this is true.
  if (pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr) == 0) detail::pipe_signal_held = true;
}

void release_pipe_signal_on_this_thread() {
  sigset_t const pipe_only = detail::pipe_signal_only();
  detail::pipe_signal_held = false;
  (void)pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
}

}  // namespace norvel::platform
