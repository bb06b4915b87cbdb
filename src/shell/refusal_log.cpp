/*
 * Limits refusal lines to one per window and period: note() returns the first line and counts
 * those that follow. The count comes out as a summary from the next note() after the period or
 * from flush(), whichever runs first.
 */
#include "shell/detail/refusal_log.hpp"

#include <fmt/format.h>

namespace norvel::shell::detail {

std::string RefusalLog::summary(std::string const& window, std::uint64_t held) {
  return fmt::format("[Main] {} more refused or malformed page messages from window {} in the last minute", held,
                     window);
}

RefusalLog::Noted RefusalLog::note(std::string const& window, std::string line, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = windows_.try_emplace(window, Quiet{now, 0});
  auto& quiet = it->second;
  Noted noted;
  if (!fresh && now - quiet.since < period_) {
    // Of five lines in one period the first is returned, the second asks for a flush, and the
    // other three only raise held to 4.
    if (++quiet.held == 1) noted.flush_at = quiet.since + period_;
    return noted;
  }
  if (quiet.held > 0) noted.lines.push_back(summary(window, quiet.held));
  noted.lines.push_back(std::move(line));
  quiet = Quiet{now, 0};
  return noted;
}

std::vector<std::string> RefusalLog::flush(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (it->second.held > 0 && now - it->second.since >= period_) {
      lines.push_back(summary(it->first, it->second.held));
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
  return lines;
}

}  // namespace norvel::shell::detail
