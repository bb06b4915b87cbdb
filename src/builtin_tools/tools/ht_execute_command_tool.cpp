/*
 * Describes the shell command tool to the agent and forwards its calls unchanged to the terminal
 * routine. Most of the text is constant, but the description of the command field is assembled
 * when the schema is requested, because it names the system and processor the program was built
 * for.
 */
#include "builtin_tools/tools/ht_execute_command_tool.hpp"

#include "ht_integration/terminal_tools.hpp"
#include "builtin_tools/tools/schema.hpp"

#include <fmt/format.h>

namespace norvel::tools {

std::string_view HtExecuteCommandTool::name() const { return "ht_execute_command"; }

std::string_view HtExecuteCommandTool::description() const {
  return
    "执行 shell 命令。命令在 55 秒内结束则直接返回完整结果；若超过 55 秒仍未结束，则返回当前进展并转入后台继续执行——系统会自动汇报进展，无需用 ht_view_output 主动轮询，若无其他事可以结束本次聊天、等命令结束时把结果投递回来主动通知唤醒你。输出实时保存到文件，同步返回最多约 5000 字符。需查看更多输出用 ht_view_output（默认 tail，支持 range=\"head\"/\"100-300\" 与 keyword 过滤）；需交互/终止用 ht_send_input（special_key=C-c 直接销毁 session）。\n"
    "\n"
    "⚠️ 优先使用专用工具：搜文件内容或文件名用 grep_glob，读文件用 read_file，列目录用 grep_glob 的 glob 模式，编辑文件用 edit_file。仅在没有专用工具可完成时才使用本工具执行 shell 命令。";
}

nlohmann::json HtExecuteCommandTool::input_schema() const {
  nlohmann::json props = nlohmann::json::object();
  props["command"] = {{"type", "string"}, {"description", command_description()}};
  props["cwd"] = {{"type", "string"}, {"description", "工作目录（可选）"}};
  // A call without cwd still satisfies the schema.
  return object_schema(std::move(props), {"command"});
}

// Both names are settled at compile time, so an x86_64 build running under emulation still reports
// x86_64. The inner format makes the system phrase and the outer one sets it in the sentence: a
// Linux build for 64-bit ARM yields "要执行的命令。当前系统: Linux aarch64。".
std::string HtExecuteCommandTool::command_description() {
  // The agent writes its commands for the system named here, so it names the one this build
  // runs on.
#if defined(__linux__)
  constexpr std::string_view os = "Linux";
#elif defined(_WIN32)
  constexpr std::string_view os = "Windows";
#else
  // macOS builds end up here too, since they define neither of the macros tested above.
  constexpr std::string_view os = "Unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  // GCC and Clang define the first macro of the pair and MSVC the second, so both lead to the same
  // name.
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return fmt::format("要执行的命令。{}。", fmt::format("当前系统: {} {}", os, arch));
}

ToolOutcome HtExecuteCommandTool::execute(nlohmann::json arguments) const {
  return terminal::ht_execute_command_execute(arguments);
}

}  // namespace norvel::tools
