// The write_or_append_file tool body: creates, overwrites or appends a text file, cleaning the
// wrappers language models add and keeping the line-break style of an existing file.
#pragma once

#include "builtin_tools/file_tools/file_tool_context.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace norvel::tools {

// Arguments as the dispatch hands them over (a relative `path` already joined to the work
// folder, the write right already checked):
//   path     required text
//   content  required text, may be empty
//   append   optional boolean (anything else counts as false)
// Missing parent folders are created. An overwrite or a new file goes through a temporary
// sibling renamed over the target, so a failed write never leaves a truncated file. The answer
// is one short sentence, or the error text the call fails with. `ctx` is not consulted.
Result<std::string> write_or_append_file_execute(nlohmann::json const& args, FileToolContext const& ctx = {});

// A Markdown code fence around the whole content is dropped, with its language tag.
std::string strip_markdown_fence(std::string_view content);

}  // namespace norvel::tools
