/*
 * Presents edit_file to its callers and hands each call to edit_file_execute together with the
 * folder limits that apply. The object has no fields, so one instance can serve calls from several
 * threads. The block format is spelled out in both the description and the schema, so a change to
 * its markers must be carried into both texts.
 */
#include "builtin_tools/tools/edit_file_tool.hpp"

#include "builtin_tools/edit/edit_file.hpp"
#include "builtin_tools/tools/file_tool_context.hpp"
#include "builtin_tools/tools/schema.hpp"

namespace norvel::tools {

// This is also the key the registry enters the tool under and the name the folder limits are asked
// for.
std::string_view EditFileTool::name() const { return "edit_file"; }

// Tells the caller to put all edits of one file into a single call, and offers two modes: matching
// the original text, or replacing a line range with SEARCH left empty.
std::string_view EditFileTool::description() const {
  return
    "⚠️ 串行约束（务必先读）：同一文件的所有修改必须合并为单次调用的多个 SEARCH/REPLACE 块。禁止对同一文件并行或先后多次调用本工具——会导致写入相互覆盖、段落重复、行号错乱等\"看似成功实则丢失\"的静默故障（不会报错，工具仍返回成功）。\n"
    "对单个已存在的文本文件进行行级编辑（不能传目录路径），使用 <<<<<<< SEARCH / ======= / >>>>>>> REPLACE 块格式。\n"
    "两种编辑模式：\n"
    "1) 搜索模式（适合小范围修改）：在 SEARCH 中提供要匹配的原文内容，支持模糊匹配和缩进保留。\n"
    "2) 行号模式（适合大段内容替换/删除）：指定 :start_line:（必填）和 :end_line:（可选，缺省则到文件末尾）且 SEARCH 内容留空，直接按行号范围替换。需先用 read_file 确认行号。多块行号基于原始文件，系统自动处理偏移。\n"
    "仅适用于纯文本文件，办公文档(.docx/.xlsx/.pdf/.pptx等)请使用 read_edit_office_and_pdf skill";
}

nlohmann::json EditFileTool::input_schema() const {
  nlohmann::json props = nlohmann::json::object();
  props["file_path"] = {{"type", "string"},
                        {"description",
                         "要编辑的单个文件的完整路径（必须是已存在的文件，不能是目录）。如需修改多个文件请对每个文件分别调用。"}};
  // The text promises that a missing :end_line: means the end of the file and that line numbers in
  // several blocks refer to the original file.
  props["diff"] = {{"type", "string"},
                   {"description",
                    "search-replace 块格式的编辑内容。\n"
                    "搜索模式示例：\n"
                    "<<<<<<< SEARCH\n"
                    "要查找的原文\n"
                    "=======\n"
                    "替换后的内容\n"
                    ">>>>>>> REPLACE\n"
                    "\n"
                    "行号模式示例（适合大段替换，需先 read_file 确认行号）：\n"
                    "<<<<<<< SEARCH\n"
                    ":start_line: 50\n"
                    ":end_line: 80\n"
                    "=======\n"
                    "新内容\n"
                    ">>>>>>> REPLACE\n"
                    "\n"
                    ":end_line: 可省略，省略时表示从 :start_line: 到文件末尾。\n"
                    "\n"
                    "可包含多个块，同一文件多处修改必须放在一个调用中。多块行号基于原始文件行号，系统自动处理偏移。\n"
                    "\n"
                    "⚠️ diff 总字数建议控制在 6000 字以内，过多容易出错或被截断，建议拆成多次 edit_file 调用。"}};
  // The range 0.0 to 1.0 and the default of 1.0, an exact match, are stated only in the
  // description, not as schema limits.
  props["fuzzy_threshold"] = {{"type", "number"},
                              {"description", "模糊匹配阈值 0.0-1.0（默认1.0=精确匹配）"}};
  return object_schema(std::move(props), {"file_path", "diff"});
}

ToolOutcome EditFileTool::execute(nlohmann::json arguments) const {
  // arguments must not be moved into this call: the order in which the two parameters are
  // evaluated is unspecified, and the limits are read from the same object.
  return edit_file_execute(arguments, call_folder_limits(arguments, name()));
}

}  // namespace norvel::tools
