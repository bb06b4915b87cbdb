/*
 * Presents the plain-text file reader to the agent and passes its calls to read_file_execute,
 * together with a file tool context built from the same arguments and the tool's name.
 */
#include "builtin_tools/tools/read_file_tool.hpp"

#include "builtin_tools/file_tools/read_file.hpp"
#include "builtin_tools/tools/file_tool_context.hpp"
#include "builtin_tools/tools/schema.hpp"

namespace norvel::tools {

std::string_view ReadFileTool::name() const { return "read_file"; }

std::string_view ReadFileTool::description() const {
  return
    "读取文件内容，每次最多返回约5000字符。输出格式: 行号 | 内容。仅适用于纯文本文件，办公文档(.docx/.xlsx/.pdf/.pptx等)请使用 read_edit_office_and_pdf skill";
}

nlohmann::json ReadFileTool::input_schema() const {
  nlohmann::json props = nlohmann::json::object();
  props["path"] = {{"type", "string"}, {"description", "要读取的文件路径"}};
  // The interval counts from 1 and includes both ends, so "100-200" means 101 lines. The default
  // is a hint to the agent; execute does not fill it in here.
  props["range"] = {{"type", "string"},
                    {"default", "head"},
                    {"examples", nlohmann::json::array({"head", "tail", "100-200"})},
                    {"description",
                     "范围（每次最多返回约5000字符）：head=开头 | tail=结尾 | \"100-200\"=行号区间(1-indexed 闭区间)"}};
  return object_schema(std::move(props), {"path"});
}

ToolOutcome ReadFileTool::execute(nlohmann::json arguments) const {
  return read_file_execute(arguments, file_tool_context_for(arguments, name()));
}

}  // namespace norvel::tools
