/*
 * Runs a thread that waits for either the disarm flag or the limit, and on the limit logs what
 * still runs and ends the process.
 */
#include "runtime/end_watchdog.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

#include "platform/thread_name.hpp"
#include "runtime/runtime.hpp"

namespace norvel::runtime {

// thread_ is the last member, so the mutex, flag and condition variable exist before the new
// thread uses them.
EndWatchdog::EndWatchdog(Runtime& rt, std::chrono::milliseconds limit, int exit_code)
    : thread_([this, &rt, limit, exit_code] {
        platform::set_current_thread_name("norvel-end");
        std::unique_lock lock(mutex_);
        if (disarmed_cv_.wait_for(lock, limit, [&] { return disarmed_; })) return;
        spdlog::error(
            "[Runtime] the program's end did not finish within {} ms; unfinished tasks: [{}]; running blocking "
            "jobs: [{}]; ending the process",
            limit.count(), fmt::join(rt.unfinished_tasks(), ", "), fmt::join(rt.blocking().running_jobs(), ", "));
        // _Exit runs no destructors or atexit handlers, so buffered log lines would be lost
        // without this flush.
        spdlog::default_logger()->flush();
        std::_Exit(exit_code);
      }) {}

EndWatchdog::~EndWatchdog() {
  {
    std::lock_guard lock(mutex_);
    disarmed_ = true;
  }
  disarmed_cv_.notify_one();
  thread_.join();
}

}  // namespace norvel::runtime
