// The fuzzy step of the block search: scores every candidate place in one pass.
#pragma once

#include "builtin_tools/edit/fuzzy_match.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::tools::detail {

// Each code point fits 21 bits; a trigram takes 63 of them, and the two high bits mark pairs and
// single characters so that sequences of different lengths never share a key.
inline std::uint64_t pack_trigram(char32_t a, char32_t b, char32_t c) {
  return (std::uint64_t{a} << 42) | (std::uint64_t{b} << 21) | std::uint64_t{c};
}
inline std::uint64_t pack_pair(char32_t a, char32_t b) {
  return (std::uint64_t{3} << 62) | (std::uint64_t{a} << 21) | std::uint64_t{b};
}
inline std::uint64_t pack_single(char32_t a) { return (std::uint64_t{1} << 63) | std::uint64_t{a}; }

// block_similarity on texts already normalised.
double similarity_of_normalized(std::string_view a, std::string_view b);

std::string join_lines(std::span<std::string_view const> lines, std::size_t first, std::size_t count);

// The candidates of the window in the documented visiting order (middle first, then alternately
// above and below); the first to score 0.95 or more wins, else the best score, earlier visit
// winning ties. `c` is search_line_count(search).
MatchResult fuzzy_scan(std::span<std::string_view const> lines, std::string_view search,
                       std::size_t window_start, std::size_t window_end, std::size_t c);

}  // namespace norvel::tools::detail
