// The body of the edit_file built-in tool: one existing text file changed by SEARCH/REPLACE blocks.
#pragma once

#include "builtin_tools/text/file_limits.hpp"
#include "common/records/sandbox.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvel::tools {

// Arguments as the dispatch hands them over, `file_path` already resolved against the work
// folder and allowed by the sandbox guard: {"file_path": text, "diff": text,
// "fuzzy_threshold": optional number, 1.0 when absent or not a number}; other members are
// ignored. Synchronous. Answers the report of the applied blocks, "文件未发生变化" when the text
// would stay the same (the file is then not touched), or the error text for the agent. The file is
// replaced through a temporary sibling that keeps its permissions, so a failure never leaves it
// half written. With `limits` the file is opened as tool_target gives it. A file larger than
// `size_limit` is refused, before it is read when its status says so, else as soon as the read
// passes the limit.
Result<std::string> edit_file_execute(nlohmann::json const& arguments,
                                      std::optional<std::vector<common::FolderPermission>> const& limits = std::nullopt,
                                      std::uint64_t size_limit = kWholeFileLimit);

}  // namespace norvel::tools
