// The read_file tool body: one numbered window of a text file's lines within a character budget.
#pragma once

#include "builtin_tools/file_tools/file_tool_context.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace norvel::tools {

// Arguments as the dispatch hands them over (a relative `path` already joined to the work
// folder, the read right already checked):
//   path   required text
//   range  optional text: "head" (default), "tail" or "N-M" (1-based, both ends included)
// The file may be UTF-8, UTF-16 with a byte-order mark, or GBK. The answer is the tool's output
// text or the error text the call fails with. For a missing file the error suggests files of the
// same name nearby, only among those inside ctx.readable_folders.
Result<std::string> read_file_execute(nlohmann::json const& args, FileToolContext const& ctx = {});

}  // namespace norvel::tools
