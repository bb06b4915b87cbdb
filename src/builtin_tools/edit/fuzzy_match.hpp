// Similarity of text blocks and the search for a block's best place among a file's lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace norvel::tools {

// Typographic quotes, dashes, ellipsis and no-break space made plain, white-space runs (line
// breaks included) collapsed to one space, ends trimmed.
std::string normalize_for_match(std::string_view text);

// The set of character trigrams, or for texts of at most two characters the pair and each
// single character. Each sequence is packed into one number; sequences of different lengths
// never collide.
std::unordered_set<std::uint64_t> char_ngram_set(std::string_view text);

// 0.0 to 1.0: 1.0 for texts equal after normalisation, a length-ratio score for texts of very
// different size, else the Jaccard index of the n-gram sets. An empty search text scores 0.0.
double block_similarity(std::string_view candidate, std::string_view search);

struct MatchResult {
  double score = 0.0;
  std::int64_t place = -1;  // 0-based first line, -1 for none
  std::string text;         // the lines of the place joined by LF
};

// The best place of `search` among lines [window_start, window_end): its first exact occurrence
// in the lines joined by LF when there is one, else the best-scoring run of lines, searched
// outwards from the middle of the window and stopping at the first score of at least 0.95.
MatchResult find_best_match(std::span<std::string_view const> lines, std::string_view search,
                            std::size_t window_start, std::size_t window_end);
MatchResult find_best_match(std::vector<std::string> const& lines, std::string_view search,
                            std::size_t window_start, std::size_t window_end);

// Lines of a search text as the matcher counts them: an empty last piece is not a line.
std::size_t search_line_count(std::string_view search);

}  // namespace norvel::tools
