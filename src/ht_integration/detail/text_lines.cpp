#include "ht_integration/detail/text_lines.hpp"

#include <algorithm>

namespace norvel::terminal::detail {
namespace {
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto const lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    out.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

std::string_view last_chars(std::string_view text, std::size_t chars) {
  if (chars == 0) return {};
  std::size_t pos = text.size();
  std::size_t seen = 0;
  while (pos > 0) {
    --pos;
    if (!is_continuation(text[pos]) && ++seen == chars) return text.substr(pos);
  }
  return text;
}

std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (!is_continuation(text[pos])) {
      if (seen == chars) return text.substr(0, pos);
      ++seen;
    }
  }
  return text;
}

std::size_t next_boundary(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  while (offset < text.size() && is_continuation(text[offset])) ++offset;
  return offset;
}

Tail tail_within(std::vector<std::string_view> const& lines, std::size_t limit) {
  std::vector<std::string> taken;  // from the end backwards
  std::size_t used = 0;
  bool stopped = false;
  std::size_t total = 0;
  for (auto line : lines) total += char_count(line);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::size_t const n = char_count(*it);
    if (used + n <= limit) {
      taken.emplace_back(*it);
      used += n;
      continue;
    }
    std::size_t const room = limit - used;
    if (room >= 4) {
      taken.push_back("..." + std::string(last_chars(*it, room - 3)));
      used += room;
    } else if (room >= 1) {
      taken.emplace_back(room, '.');
      used += room;
    }
    stopped = true;
    break;
  }
  Tail out;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    if (it != taken.rbegin()) out.text += '\n';
    out.text += *it;
  }
  out.kept_chars = used;
  out.truncated = used < total || stopped;
  return out;
}

}  // namespace norvel::terminal::detail
