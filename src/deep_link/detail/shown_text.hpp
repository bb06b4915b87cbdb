// Text from a link or a package as a question shows it: never more than one line, nothing that
// reorders or hides what follows, and never longer than a glance.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::deeplink::detail {

// The most characters a single value takes in a question.
inline constexpr std::size_t shown_value_chars = 120;
// The most arguments listed; the rest are counted.
inline constexpr std::size_t shown_argument_count = 16;
// The most combining marks drawn on one base character; the rest are spelled out.
inline constexpr std::size_t shown_marks_per_base = 3;

// `text` on one line, every character either drawn as itself or spelled out: letters, digits,
// punctuation and symbols that draw a glyph are kept, with at most `shown_marks_per_base`
// combining marks on each, and one plain space at a time; everything else (line breaks, tabs,
// controls, format characters, fillers and other characters drawn blank or not at all, blanks
// other than that one space, private-use and unassigned characters) is written as an escape
// ("\n", "\u{3164}"). Ill-formed UTF-8 becomes U+FFFD; cut after `max_chars` characters (an
// escape counts its length) with "…".
std::string one_line(std::string_view text, std::size_t max_chars = shown_value_chars);

// one_line inside double quotes, with `"` and `\` escaped as well, so where a value ends stays
// visible.
std::string quoted_value(std::string_view text, std::size_t max_chars = shown_value_chars);

// One line per argument, each quoted and indented; `none` when there are none; after
// `shown_argument_count` arguments one line says how many more there are (`more` is a format
// with one {} for that count).
std::string argument_lines(std::vector<std::string> const& args, std::string_view none, std::string_view more);

}  // namespace norvel::deeplink::detail
