/*
 * Turns the platform's result of killing a process tree into a plain bool; the error text survives
 * only in the log.
 */
#include "ht_integration/pty_backend/kill_handle.hpp"

#include <spdlog/spdlog.h>

namespace norvel::terminal {

bool kill_handle_terminate(std::shared_ptr<KillHandle> const& handle) {
  if (!handle) return false;
  if (auto r = handle->terminate(); !r) {
    spdlog::warn("[KILL_HANDLE] TerminateJobObject 失败: {}", r.error().message);
    return false;
  }
  return true;
}

}  // namespace norvel::terminal
