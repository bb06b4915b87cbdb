// Line splitting, character counting and tail cutting shared by the output paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::terminal::detail {

// Lines ended by LF; a CR right before the LF goes with it; a final LF opens no empty line; an
// empty text has none. A CR elsewhere stays in its line.
std::vector<std::string_view> split_lines(std::string_view text);

// Unicode scalar values (every byte that does not continue a UTF-8 sequence).
std::size_t char_count(std::string_view text);
std::string_view last_chars(std::string_view text, std::size_t chars);
std::string_view first_chars(std::string_view text, std::size_t chars);
// `offset` moved forward to the next character boundary (or the end).
std::size_t next_boundary(std::string_view text, std::size_t offset);

struct Tail {
  std::string text;
  std::size_t kept_chars = 0;
  bool truncated = false;
};

// Whole lines from the end while they fit in `limit` characters; at the first that does not,
// the room left becomes "..." and that line's last characters (or full stops when the room is
// 1 to 3). Lines are joined with LF.
Tail tail_within(std::vector<std::string_view> const& lines, std::size_t limit);

}  // namespace norvel::terminal::detail
