// SEARCH/REPLACE diffs: the tolerant marker pass, the block parser and marker unescaping.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::tools {

// One parsed block; texts are still escaped. A line number of 0 means none was given.
struct EditBlock {
  std::string search;
  std::string replace;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
};

struct MarkerPassResult {
  std::string cleaned;  // canonical markers, LF line breaks, no final LF
  std::size_t block_count = 0;
  std::size_t rewritten_markers = 0;
  bool appended_closing_marker = false;
};

// Rewrites slightly wrong markers into their canonical form and rejects a broken structure with
// an error naming the diff line.
Result<MarkerPassResult> run_marker_pass(std::string_view diff);

// Parses the cleaned diff; fails when no block is found or when the parser and the marker pass
// disagree on the number of blocks, so no block is ever dropped silently.
Result<std::vector<EditBlock>> parse_edit_blocks(MarkerPassResult const& pass);

struct ParsedDiff {
  std::vector<EditBlock> blocks;  // at least one, in diff order
  std::size_t rewritten_markers = 0;
  bool appended_closing_marker = false;
};
Result<ParsedDiff> parse_diff(std::string_view diff);

// Removes the one backslash that lets a content line start like a marker ("\=======").
std::string unescape_markers(std::string_view text);

}  // namespace norvel::tools
