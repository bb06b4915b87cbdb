// The grep_glob tool body: content search with a regular expression, or file-name search with
// a glob, under a folder or in one file, within fixed output budgets and a time limit.
#pragma once

#include "builtin_tools/file_tools/file_tool_context.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace norvel::tools {

// Arguments as the dispatch hands them over (a relative `path` already joined to the work
// folder, the path constraints already applied):
//   path          required text: a folder to walk, or one file
//   regex         optional text: selects the content search (PCRE2 syntax, Unicode classes)
//   file_pattern  optional text: glob on the path relative to the search base
// At least one of regex and file_pattern must be given; empty counts as absent. The answer is the
// tool's output text, or the error text the call fails with. Files are read and searched by a
// few threads of the call's own; the output is exactly that of a walk in directory order.
Result<std::string> grep_glob_execute(nlohmann::json const& args, FileToolContext const& ctx = {});

}  // namespace norvel::tools
