// Keeps page-message refusals from flooding the log: per window, one line as it comes, then a
// count for the rest of the minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace norvel::shell::detail {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(Clock::duration period = std::chrono::minutes(1)) : period_(period) {}

  // The lines to log for one refusal from `window`: its own line when the window's period has
  // passed (after a summary of those held back in it, if any), else nothing.
  std::vector<std::string> note(std::string const& window, std::string line, Clock::time_point now);

 private:
  struct Quiet {
    Clock::time_point since;
    std::uint64_t held = 0;
  };
  Clock::duration const period_;
  std::mutex mu_;
  std::map<std::string, Quiet, std::less<>> windows_;
};

}  // namespace norvel::shell::detail
