/*
 * Builds the standard replies of built-in tools: plain text wrapped as a one-item content list,
 * and the error for a tool that has no body yet.
 */
#include "builtin_tools/builtin_tool.hpp"

#include <fmt/format.h>

namespace norvel::tools {

nlohmann::json tool_output_object(std::string text) {
  nlohmann::json item = nlohmann::json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  nlohmann::json out = nlohmann::json::object();
  // array() is spelled out so that a single item still becomes a list.
  out["content"] = nlohmann::json::array({std::move(item)});
  out["isError"] = false;
  return out;
}

ToolOutcome not_implemented_yet(std::string_view tool_name) {
  return fail(fmt::format("内置工具 '{}' 尚未实现（not implemented yet）", tool_name));
}

}  // namespace norvel::tools
