/*
 * Offers content search and file-name search to the agent as a single tool and passes the work to
 * grep_glob_execute. The name, description and schema tell the caller what it may send; execute
 * then builds a file tool context from those arguments and the tool's own name, and forwards both.
 * The class adds no fields, so a call leaves nothing behind in it.
 */
#include "builtin_tools/tools/grep_glob_tool.hpp"

#include "builtin_tools/file_tools/grep_glob.hpp"
#include "builtin_tools/tools/file_tool_context.hpp"
#include "builtin_tools/tools/schema.hpp"

namespace norvel::tools {

std::string_view GrepGlobTool::name() const { return "grep_glob"; }

std::string_view GrepGlobTool::description() const {
  // The limits are plain text here, not values shared with the search routine, so a change to them
  // there has to be repeated in this string. The soft cap it describes works out as 33 lines when
  // 100 remain (a third, within 10 to 33) and as 10 when 20 remain (a third is 6, raised to 10).
  return
    "在目录或单个文件中搜索，支持两种模式：\n"
    "① 搜文件内容(grep)：传 regex 按正则匹配文件内容，可选 file_pattern 限定文件类型\n"
    "② 搜文件名(glob)：只传 file_pattern 按通配符匹配文件名（如 *.py、**/*.test.ts），不传 regex\n"
    "\n"
    "file_pattern 语法（与 .gitignore / ripgrep / fast-glob 一致）：\n"
    "  - * ? [abc] [a-z] — 基础通配（* 不跨目录分隔符 /）\n"
    "  - ** — 跨目录递归（如 src/**/*.ts）\n"
    "  - {a,b,c} — brace expansion（如 *.{png,jpg,jpeg,gif,webp}）\n"
    "  - 不含 / 或 ** 时自动按『任意深度』匹配（*.rs 等价于 **/*.rs）\n"
    "  - 大小写不敏感（*.PNG 与 *.png 等价）\n"
    "\n"
    "path 既可以是目录（递归扫描）也可以是单个文件（仅搜该文件）。\n"
    "优先使用本工具而非 shell 的 findstr/grep/dir/where，本工具跨平台、自动忽略二进制文件、结果稳定。\n"
    "\n"
    "本工具定位为『精确定位』而非『批量浏览』——返回文件路径+行号+短预览，让你判断是否值得 read_file 详读。\n"
    "上限与配额：\n"
    "  - 总预算：最多展示 50 个文件 / 100 行匹配 / 单行 100 字符 / 扫描 60 秒。\n"
    "  - 多文件场景（path 指向目录）：按『贪心+自适应软上限』分配（剩余预算的 1/3，clamp 到 [10, 33]），单文件硬上限 33 行避免独吞预算。\n"
    "  - 单文件场景（path 直接指向文件）：硬上限 100 行（即吃满全局预算），用于完整查看单文件全部匹配。\n"
    "  - 段尾截断提示分两类：『超出单文件展示上限』= 建议 regex 精确化；『还有 N 行未展示』= 建议单独传 path 指向该文件再次调用即可完整查看。\n"
    "\n"
    "上限不够用时优先：① regex 精确化收窄命中数（最有效）；② file_pattern 限定文件类型；③ 看到『还有 N 行未展示』时单独传 path 到该文件重试。";
}

nlohmann::json GrepGlobTool::input_schema() const {
  nlohmann::json props = nlohmann::json::object();
  props["path"] = {{"type", "string"},
                   {"description", "搜索路径，可以是目录（递归扫描）或单个文件（仅搜该文件）"}};
  // The first word names the dialect of the search engine behind the tool.
  props["regex"] = {{"type", "string"},
                    {"description", "PCRE2 兼容的正则表达式模式（搜文件内容时必传；仅搜文件名时不传）"}};
  props["file_pattern"] = {
      {"type", "string"},
      {"description", "Glob 文件名模式（如 *.ts、**/*.vue），搜文件名时必传，搜内容时可选用于限定文件类型"}};
  // Requiring regex would rule out a file-name search, and requiring file_pattern would burden a
  // content search that needs no type filter.
  return object_schema(std::move(props), {"path"});
}

ToolOutcome GrepGlobTool::execute(nlohmann::json arguments) const {
  return grep_glob_execute(arguments, file_tool_context_for(arguments, name()));
}

}  // namespace norvel::tools
