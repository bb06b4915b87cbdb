/*
 * Cuts text into lines and measures or trims it in characters rather than bytes, so that a cut
 * never lands inside a UTF-8 sequence. The character functions rest on one test for continuation
 * bytes and do not validate the text. split_lines, last_chars and first_chars return views, so the
 * source text must outlive their results; tail_within copies into its own string.
 */
#include "ht_integration/detail/text_lines.hpp"

#include <algorithm>

namespace norvel::terminal::detail {
namespace {
// Continuation bytes have the top bits 10: in "é" (C3 A9), A9 is one and C3 is not.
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
    // Without the `end > start` test, an empty line at the very start would read before the text.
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

// Walks back counting lead bytes: the last 2 of "aéb" are "éb", three bytes. A shorter text comes
// back whole.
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
      // Cuts at the start of the character after the last one wanted, so that one keeps all its
      // bytes.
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

// With "abcdef", "xy" and limit 7, "xy" takes 2, the 5 left become "...ef", and the text is
// "...ef\nxy". Joining LFs are not counted against the limit.
Tail tail_within(std::vector<std::string_view> const& lines, std::size_t limit) {
  // Whole lines from `first` on, after the piece of the line before them when it did not fit.
  // Every line fits when the walk reaches the first one, so what was left out is exactly what
  // stopped it.
  std::size_t used = 0;
  std::size_t first = lines.size();
  std::string piece;
  bool stopped = false;
  while (first > 0) {
    std::string_view const line = lines[first - 1];
    std::size_t const n = char_count(line);
    if (used + n <= limit) {
      used += n;
      --first;
      continue;
    }
    // Cannot wrap, since `used` never exceeds `limit`. With no room left, the piece stays empty
    // and no line is opened for it.
    std::size_t const room = limit - used;
    if (room >= 4)
      piece = "..." + std::string(last_chars(line, room - 3));
    else if (room >= 1)
      piece.assign(room, '.');
    used += room;
    stopped = true;
    break;
  }
  Tail out;
  std::size_t bytes = piece.size() + 1;
  for (std::size_t i = first; i < lines.size(); ++i) bytes += lines[i].size() + 1;
  out.text.reserve(bytes);
  // Must be read before the move below, which takes the piece's text.
  bool const has_piece = stopped && !piece.empty();
  if (has_piece) out.text = std::move(piece);
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (has_piece || i > first) out.text += '\n';
    out.text += lines[i];
  }
  out.kept_chars = used;
  out.truncated = stopped;
  return out;
}

}  // namespace norvel::terminal::detail
