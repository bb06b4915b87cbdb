// The folder limits a file-tool body works under, taken from the call's flow registration.
#pragma once

#include "builtin_tools/file_tools/file_tool_context.hpp"

#include <nlohmann/json.hpp>

namespace norvel::tools {

// The guard registered the call's flow before the body runs, so its entry is the call's limits.
FileToolContext file_tool_context_for(nlohmann::json const& arguments);

}  // namespace norvel::tools
