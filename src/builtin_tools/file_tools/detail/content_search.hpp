// The line-by-line test of one file's text against the search expression.
#pragma once

#include "builtin_tools/file_tools/detail/line_regex.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::tools::detail {

struct ShownLine {
  std::size_t number;  // from 1
  std::string text;    // at most 100 characters: longer lines are cut to 97 and "..."
};

struct TextMatches {
  enum class Status { searched, not_utf8, timed_out };
  Status status = Status::searched;
  std::size_t total = 0;          // matching lines; at most 1 when only existence was asked
  std::vector<ShownLine> first;   // the first `keep` matching lines
};

struct TextSearch {
  std::size_t keep = 0;         // matching lines to keep with their text
  bool existence_only = false;  // stop at the first matching line
  // Asked now and then inside long texts; true ends the search with timed_out.
  std::function<bool()> time_up;
};

// Lines end at LF; a CR right before the LF belongs to the break, a lone CR does not break, a
// final LF opens no further line. Text that is not valid UTF-8 is never matched.
TextMatches search_text(std::string_view text, LineMatcher& matcher, LineRegex const& regex,
                        TextSearch const& how);

// A matching line as the search output shows it.
std::string shown_line_text(std::string_view line);

}  // namespace norvel::tools::detail
