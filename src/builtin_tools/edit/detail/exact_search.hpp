// The exact step of the block search: the first occurrence of a search text in lines joined by LF.
#pragma once

#include "builtin_tools/edit/detail/file_lines.hpp"
#include "builtin_tools/edit/fuzzy_match.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace norvel::tools::detail {

// The line in which the first occurrence of `search` in lines [ws, we) joined by LF begins (one
// that begins on a line break belongs to the line before it), or none. The lines are joined into
// a copy first.
std::optional<std::size_t> find_exact(std::span<std::string_view const> lines, std::string_view search,
                                      std::size_t ws, std::size_t we);

// The same for the file being edited, searched where its lines stand in the text as read; only
// the few bytes around a line that a block wrote, or around a break other than LF, are copied.
std::optional<std::size_t> find_exact(FileLines const& lines, std::string_view search, std::size_t ws,
                                      std::size_t we);

// find_best_match over the file being edited, its exact step as above.
MatchResult find_best_match(FileLines const& lines, std::string_view search, std::size_t window_start,
                            std::size_t window_end);

}  // namespace norvel::tools::detail
