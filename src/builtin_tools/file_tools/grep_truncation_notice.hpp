// The closing notice of a grep_glob content search that did not show everything.
#pragma once

#include <string>

namespace norvel::tools {

// Empty when nothing was left out. The 50-file and 100-line budgets it names are its own
// constants; `limit_seconds` is the time limit the search ran under.
std::string grep_truncation_notice(unsigned files_shown, unsigned files_with_matches,
                                   unsigned lines_shown, bool timed_out, unsigned limit_seconds);

}  // namespace norvel::tools
