/*
 * Presents the text file writer to the agent and passes its calls to write_or_append_file_execute,
 * with a file tool context built from the same arguments and the tool's name.
 */
#include "builtin_tools/tools/write_or_append_file_tool.hpp"

#include "builtin_tools/file_tools/write_or_append_file.hpp"
#include "builtin_tools/tools/file_tool_context.hpp"
#include "builtin_tools/tools/schema.hpp"

namespace norvel::tools {

std::string_view WriteOrAppendFileTool::name() const { return "write_or_append_file"; }

std::string_view WriteOrAppendFileTool::description() const {
  return
    "写入或追加文件。append=false（默认）时存在则覆盖、不存在则创建；append=true 时追加到末尾、不存在则当作新建。\n"
    "大文本分批写法：先调用一次 append=false 写入前部分，再多次 append=true 追加剩余内容。单次内容建议不超过 3000 字，\n"
    "避免一次性输出被模型长度限制截断。自动处理行号剥离、Markdown 代码块剥离。\n"
    "仅适用于纯文本文件，办公文档(.docx/.xlsx/.pdf/.pptx等)请使用 read_edit_office_and_pdf skill";
}

nlohmann::json WriteOrAppendFileTool::input_schema() const {
  nlohmann::json props = nlohmann::json::object();
  props["path"] = {{"type", "string"}, {"description", "文件路径"}};
  props["content"] = {{"type", "string"},
                      {"description",
                       "要写入/追加的内容。单次建议不超过 3000 字，过长易被模型长度限制截断"}};
  // The default described is overwriting, so a text sent in three parts needs append=false, then
  // true, then true. Leaving the flag out of a later part asks for the earlier parts to be
  // replaced.
  props["append"] = {{"type", "boolean"},
                     {"default", false},
                     {"description",
                      "true=追加到文件末尾（不存在则当作新建）；false=覆盖写入（默认）"}};
  // append stays optional, while content must be present even when a file is to be created empty.
  return object_schema(std::move(props), {"path", "content"});
}

ToolOutcome WriteOrAppendFileTool::execute(nlohmann::json arguments) const {
  return write_or_append_file_execute(arguments, file_tool_context_for(arguments, name()));
}

}  // namespace norvel::tools
