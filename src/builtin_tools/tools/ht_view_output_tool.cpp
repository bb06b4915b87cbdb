/*
 * Presents the tool that shows a session's output and forwards its calls unchanged to the terminal
 * routine, which gets the range and keyword as the agent wrote them.
 */
#include "builtin_tools/tools/ht_view_output_tool.hpp"

#include "ht_integration/terminal_tools.hpp"
#include "builtin_tools/tools/schema.hpp"

namespace norvel::tools {

std::string_view HtViewOutputTool::name() const { return "ht_view_output"; }

std::string_view HtViewOutputTool::description() const {
  return
    "查看 HT 终端会话的输出内容。range 可选 head/tail/\"100-300\"，默认 tail；最多返回约 5000 字符。keyword 可选，会先按 range 切片，再在区间内过滤关键词并保留原始行号。返回会话状态、总行数与带行号前缀的内容。";
}

nlohmann::json HtViewOutputTool::input_schema() const {
  nlohmann::json props = nlohmann::json::object();
  props["ht_session_id"] = {{"type", "string"},
                            {"description", "HT 终端会话 ID（由 ht_execute_command 返回）"}};
  // A string, because it carries either a word or a line interval. The interval includes both
  // ends, so "100-300" means 201 lines. In JSON Schema "default" is an annotation: it does not
  // insert a value into a call that omits the field.
  props["range"] = {{"type", "string"},
                    {"default", "tail"},
                    {"examples", nlohmann::json::array({"tail", "head", "100-300"})},
                    {"description",
                     "查看范围（默认 tail）：tail=末尾约5000字符 | head=开头约5000字符 | \"100-300\"=行号区间(1-indexed 闭区间)"}};
  props["keyword"] = {{"type", "string"},
                      {"description",
                       "可选，与 range 叠加生效。先按 range 切片，再仅返回区间内含关键词的行，保留原始行号。"}};
  return object_schema(std::move(props), {"ht_session_id"});
}

ToolOutcome HtViewOutputTool::execute(nlohmann::json arguments) const {
  return terminal::ht_view_output_execute(arguments);
}

}  // namespace norvel::tools
