// A bound on the program's end: a stage of it that never returns would otherwise leave a process
// with no window, its servers ended and nothing to show that it still runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace norvel::runtime {

class Runtime;

// Armed when the end begins; destroying it disarms it. When `limit` passes first, it logs what is
// still running (the runtime's unfinished tasks and the blocking pool's running jobs), flushes the
// log and ends the process with `exit_code` without running destructors.
class EndWatchdog {
 public:
  EndWatchdog(Runtime& rt, std::chrono::milliseconds limit, int exit_code);
  ~EndWatchdog();
  EndWatchdog(EndWatchdog const&) = delete;
  EndWatchdog& operator=(EndWatchdog const&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable disarmed_cv_;
  bool disarmed_ = false;
  std::thread thread_;
};

}  // namespace norvel::runtime
