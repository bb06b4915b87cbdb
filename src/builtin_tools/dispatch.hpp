// The one road by which a built-in tool runs: resolve, guard, run, cap, judge, record.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace norvel::tools {

// The tool output object on success, else the error text (unknown tool, a refusal of the guard,
// the tool's own error, or "Panic: ..." when the call threw). Blocking: it returns when the
// tool has returned and the failure records of the call are written.
Result<nlohmann::json> dispatch_builtin_tool(std::string_view tool_name, nlohmann::json arguments);

class BuiltinTool;
// The steps after the registry lookup, for a tool object in hand: resolve, guard, run, cap,
// judge, record. The tool's own name() stands for the call's tool name.
Result<nlohmann::json> dispatch_tool(BuiltinTool const& tool, nlohmann::json arguments);

// Outputs longer than 32000 characters keep their first 32000 and end in a notice instead.
std::string cap_tool_output(std::string output);

// Why a formally successful output is in truth a failure; only edit_file is judged.
std::optional<std::string> detect_soft_failure(std::string_view tool_name, std::string_view output);

}  // namespace norvel::tools
