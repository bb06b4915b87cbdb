/*
 * Presents the tool that types into a running terminal session and forwards its calls unchanged to
 * the terminal routine. The session is chosen by the id that ht_execute_command returned, so that
 * tool has to be called first.
 */
#include "builtin_tools/tools/ht_send_input_tool.hpp"

#include "ht_integration/terminal_tools.hpp"
#include "builtin_tools/tools/schema.hpp"

namespace norvel::tools {

std::string_view HtSendInputTool::name() const { return "ht_send_input"; }

std::string_view HtSendInputTool::description() const {
  // The meaning of C-c, ending the session instead of interrupting the program, is told here and
  // again in the special_key field; keep the two texts in step.
  return
    "向正在运行的终端会话发送输入。支持文本输入（如密码、回复）和特殊按键。当ht_execute_command超时或ht_view_output显示状态为WaitingInput时使用。\n"
    "\n"
    "发送后会同步等待结果（最多 55 秒）：命令结束→直接返回最终输出；出现新的输入提示（如密码错误重试）→立即返回；有输出反应且稳定约 3 秒→返回当前输出；仍未有结果→转后台监护（等待输入/结束时系统会主动通知你，无需轮询）。\n"
    "\n"
    "⚠️ C-c 语义：直接销毁整个 session（kill PTY + 移除会话表项），不再发 SIGINT。设计理由：嵌套 shell / REPL / vim/less/htop / ssh 远端等场景下 SIGINT 经常被吞，AI 调 C-c 的真实意图就是\"退出此 session\"。需要继续工作请用 ht_execute_command 新开会话。仅想退出分页器/编辑器请用对应程序的退出键（q / :q! / exit / C-d）。";
}

nlohmann::json HtSendInputTool::input_schema() const {
  nlohmann::json props = nlohmann::json::object();
  props["ht_session_id"] = {{"type", "string"},
                            {"description", "HT终端会话ID（由ht_execute_command返回）"}};
  props["input"] = {{"type", "string"},
                    {"description",
                     "文本输入内容（如密码、yes/no回复）。会自动追加换行符。与special_key二选一"}};
  props["special_key"] = {{"type", "string"},
                          {"description",
                           "特殊按键。⚠️ C-c=销毁整个 session（不是发 SIGINT，session 后续不可用，需重新 ht_execute_command）。C-d=EOF（退出 REPL/嵌套 shell）。C-z=暂停。Enter、Tab。与input二选一"}};
  // That input and special_key exclude each other is said in their descriptions alone. A call with
  // both or with neither still fits this schema, and is passed on as it is.
  return object_schema(std::move(props), {"ht_session_id"});
}

ToolOutcome HtSendInputTool::execute(nlohmann::json arguments) const {
  return terminal::ht_send_input_execute(arguments);
}

}  // namespace norvel::tools
