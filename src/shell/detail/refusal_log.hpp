// Keeps page-message refusals from flooding the log: per window, one line as it comes, then a
// count for the rest of the minute, written when the minute is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvel::shell::detail {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(Clock::duration period = std::chrono::minutes(1)) : period_(period) {}

  struct Noted {
    // What to log now: the refusal's own line when the window's period has passed (after a
    // summary of those held back in it, if any), else nothing.
    std::vector<std::string> lines;
    // Set when this refusal is the first one held back in its window's period: by then flush()
    // has a summary to write, even if no later refusal comes.
    std::optional<Clock::time_point> flush_at;
  };
  Noted note(std::string const& window, std::string line, Clock::time_point now);

  // The summaries of the windows whose period is over with refusals held back; those windows
  // start afresh, so their next refusal is logged as it comes.
  std::vector<std::string> flush(Clock::time_point now);

 private:
  struct Quiet {
    Clock::time_point since;
    std::uint64_t held = 0;
  };
  static std::string summary(std::string const& window, std::uint64_t held);

  Clock::duration const period_;
  std::mutex mu_;
  std::map<std::string, Quiet, std::less<>> windows_;
};

}  // namespace norvel::shell::detail
