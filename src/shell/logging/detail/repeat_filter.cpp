#include "shell/logging/detail/repeat_filter.hpp"

#include <fmt/format.h>

namespace norvel::logging::detail {

namespace {

constexpr std::size_t kind_bytes = 64;
// The key of the kinds that found no room; no message starts with it.
constexpr std::string_view overflow_kind = "\x01";

// Keeps whole UTF-8 sequences.
std::string_view cut_utf8(std::string_view s, std::size_t at_most) {
  if (s.size() <= at_most) return s;
  auto n = at_most;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string_view RepeatFilter::kind_of(std::string_view message) {
  // Past the kind's room nothing more is needed than the byte that tells where a character ends.
  std::size_t end = 0;
  // A leading tag names where a line comes from ("[DeepLink:install-skill]", "[MCP:srv2]"): it is
  // kept whole, so that the lines of one source and of another are not one kind.
  if (!message.empty() && message.front() == '[') {
    auto const close = message.substr(0, kind_bytes + 1).find(']');
    if (close != std::string_view::npos && message.substr(0, close).find('\n') == std::string_view::npos)
      end = close + 1;
  }
  while (end < message.size() && end <= kind_bytes) {
    char const c = message[end];
    if ((c >= '0' && c <= '9') || c == ':' || c == '=' || c == '\n') break;
    ++end;
  }
  return cut_utf8(message.substr(0, end), kind_bytes);
}

bool RepeatFilter::admit(spdlog::level::level_enum level, std::string_view message, Clock::time_point now,
                         std::size_t bytes) {
  std::string key(1, static_cast<char>('0' + static_cast<int>(level)));
  auto kind = kind_of(message);
  key.append(kind);
  auto it = kinds_.find(key);
  if (it == kinds_.end()) {
    if (kinds_.size() >= settings_.max_kinds) {
      key.resize(1);
      key.append(overflow_kind);
      it = kinds_.find(key);
    }
    if (it == kinds_.end()) {
      it = kinds_.emplace(std::move(key), Entry{level, now}).first;
      next_due_ = std::min(next_due_, now + settings_.interval);
    }
  }
  auto& entry = it->second;
  if (spent_ == 0 || now >= budget_started_ + settings_.interval) {
    budget_started_ = now;
    spent_ = 0;
  }
  bool const within_budget =
      (spent_ <= settings_.budget_bytes && bytes <= settings_.budget_bytes - spent_) || entry.written == 0;
  if (entry.written < settings_.burst && within_budget) {
    ++entry.written;
    spent_ += bytes;
    return true;
  }
  if (entry.left_out++ == 0) ++pending_;
  return false;
}

std::vector<RepeatFilter::Summary> RepeatFilter::due(Clock::time_point now) {
  std::vector<Summary> out;
  if (now < next_due_) return out;
  next_due_ = Clock::time_point::max();
  auto const ms = settings_.interval.count();
  auto const interval = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    auto const& [key, entry] = *it;
    if (entry.started + settings_.interval > now) {
      next_due_ = std::min(next_due_, entry.started + settings_.interval);
      ++it;
      continue;
    }
    if (entry.left_out > 0) {
      --pending_;
      auto const kind = std::string_view(key).substr(1);
      out.push_back({entry.level, kind == overflow_kind
                                      ? fmt::format("[Log] 过去 {} 内省略了 {} 条日志（种类过多）", interval, entry.left_out)
                                      : fmt::format("[Log] 过去 {} 内省略了 {} 条同类日志: {}…", interval,
                                                    entry.left_out, kind)});
    }
    // The interval of this kind is over; its next line begins another.
    it = kinds_.erase(it);
  }
  return out;
}

}  // namespace norvel::logging::detail
