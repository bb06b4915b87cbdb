// The folder limits a file-tool body works under, taken from the call's flow registration.
#pragma once

#include "builtin_tools/file_tools/file_tool_context.hpp"

#include "common/records/sandbox.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace norvel::tools {

// The guard registered the call's flow before the body runs, so its entry is the call's limits.
FileToolContext file_tool_context_for(nlohmann::json const& arguments, std::string_view tool_name);

// The folders the tool's body must stay within, when the call carries a flow's folder list.
std::optional<std::vector<common::FolderPermission>> call_folder_limits(nlohmann::json const& arguments,
                                                                        std::string_view tool_name);

}  // namespace norvel::tools
