#include "shell/detail/refusal_log.hpp"

#include <fmt/format.h>

namespace norvel::shell::detail {

std::vector<std::string> RefusalLog::note(std::string const& window, std::string line, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = windows_.try_emplace(window, Quiet{now, 0});
  auto& quiet = it->second;
  if (!fresh && now - quiet.since < period_) {
    ++quiet.held;
    return {};
  }
  std::vector<std::string> lines;
  if (quiet.held > 0) {
    lines.push_back(fmt::format("[Main] {} more refused or malformed page messages from window {} in the last minute",
                                quiet.held, window));
  }
  lines.push_back(std::move(line));
  quiet = Quiet{now, 0};
  return lines;
}

}  // namespace norvel::shell::detail
