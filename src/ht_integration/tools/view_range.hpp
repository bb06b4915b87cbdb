// The window grammar and line selection of the output viewer.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::terminal {

struct ViewRange {
  enum class Kind { Tail, Head, Lines };
  Kind kind = Kind::Tail;
  std::uint64_t start = 0;  // Lines only: 1-based, inclusive, start <= end
  std::uint64_t end = 0;
};

// "tail", "head", "" (tail) or "N-M", after trimming white space.
Result<ViewRange> parse_view_range(std::string_view text);

// "tail (从末尾按 5000 字符返回)", "head (...)", "行号 {}-{} (实际 {}-{})".
std::string describe_range(ViewRange const& range, std::uint64_t first, std::uint64_t last);

struct NumberedLine {
  std::uint64_t number = 0;
  std::string_view text;
  // The whole line's characters when `text` is only a piece of it (its start, or its end when
  // lines are taken from the end); by default those of `text`.
  std::size_t chars = kWholeText;
  static constexpr std::size_t kWholeText = static_cast<std::size_t>(-1);
};

struct SelectedLines {
  struct Line {
    std::uint64_t number;
    std::string text;
  };
  std::vector<Line> lines;  // ascending line order
  std::size_t chars = 0;
  bool truncated = false;
};

// Whole lines while they fit in `budget` characters, from the end or the start; the first line
// that does not fit is cut to the room left ("..." on the side that was cut). No more than
// `max_lines` are taken: the walk stops there as at a line that does not fit, with nothing cut.
SelectedLines select_output_lines(std::vector<NumberedLine> const& lines, bool from_end, std::size_t budget,
                                  std::size_t max_lines = static_cast<std::size_t>(-1));

}  // namespace norvel::terminal
