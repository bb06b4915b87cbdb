// Lines of one kind beyond a burst per interval are counted instead of written, and one line
// per interval says how many were left out: a flood from outside (server errors, requests)
// costs the log a few lines a second whatever its rate. All kinds together share a budget of
// bytes per interval, so that many kinds flooding at once are bounded too; the first line of
// each kind in its interval is written whatever the budget says.
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvel::logging::detail {

class RepeatFilter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    std::chrono::milliseconds interval{10'000};
    std::size_t burst = 50;  // lines of one kind written in full per interval
    // Kinds followed at once; lines of further kinds share one count until room is made.
    std::size_t max_kinds = 256;
    // Bytes of lines written per interval, all kinds together, beyond the first of each kind.
    std::size_t budget_bytes = 1024 * 1024;
  };

  struct Summary {
    spdlog::level::level_enum level;
    std::string text;  // the whole line: "[Log] ..."
  };

  explicit RepeatFilter(Settings settings) : settings_(settings) {}

  // Whether this line, of `bytes` once written, is written; when it is not, it has been counted.
  bool admit(spdlog::level::level_enum level, std::string_view message, Clock::time_point now, std::size_t bytes);

  // The summaries of the intervals that are over by `now`, each given once.
  std::vector<Summary> due(Clock::time_point now);
  // Whether some line was left out whose summary is still to come.
  bool pending() const { return pending_ > 0; }

  // What makes lines one kind: the level, a leading "[...]" tag whole, and the message up to its
  // next digit, ':' or '=' (the fixed words before the values), at most 64 bytes.
  static std::string_view kind_of(std::string_view message);

 private:
  struct Entry {
    spdlog::level::level_enum level;
    Clock::time_point started;
    std::size_t written = 0;
    std::size_t left_out = 0;
  };
  Settings settings_;
  std::unordered_map<std::string, Entry> kinds_;
  Clock::time_point next_due_ = Clock::time_point::max();
  std::size_t pending_ = 0;  // kinds with lines left out
  Clock::time_point budget_started_{};
  std::size_t spent_ = 0;  // bytes written since budget_started_
};

}  // namespace norvel::logging::detail
