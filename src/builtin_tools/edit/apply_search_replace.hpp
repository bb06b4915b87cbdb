// Places SEARCH/REPLACE blocks in a file's text and applies them, composing the edit report.
#pragma once

#include "common/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace norvel::tools {

struct EditOutcome {
  std::string content;  // the new text of the file
  std::string report;   // what the agent is told about each block
};

// Runs the whole edit on an in-memory copy: parses the diff, orders the blocks by their place in
// the file, applies each by line numbers or by searching its text (exact, normalised, fuzzy up to
// `threshold`, white-space blind, without read_file prefixes) and keeps later line numbers valid.
// Fails with the parse error, or with the per-block report when no block applied.
Result<EditOutcome> apply_search_replace_blocks(std::string_view content, std::string_view diff,
                                                double threshold);

// The replacement moved to the indentation of the matched file lines, keeping its own relative
// indentation (measured from the search text's first line).
std::vector<std::string> reindent_replacement(std::vector<std::string> const& matched,
                                              std::vector<std::string> const& search,
                                              std::vector<std::string> const& replace);

}  // namespace norvel::tools
