// The body of ht_send_input: the input or key from the call's arguments, then the reply.
#include "ht_integration/terminal_tools.hpp"

#include "ht_integration/tools/tool_args.hpp"
#include "runtime/block_on.hpp"

#include <boost/algorithm/string/replace.hpp>

namespace norvel::terminal {

namespace {

boost::asio::awaitable<Result<std::string>> run_ht_send_input_blocking(
    std::shared_ptr<SessionManager> manager, std::string session_id, std::optional<std::string> input,
    std::optional<std::string> key_name) {
  auto outcome = co_await manager->send_input(std::move(session_id), std::move(input), std::move(key_name));
  if (!outcome) co_return fail("发送输入失败: {}", outcome.error().display());
  auto const& r = *outcome;
  std::string reply = fmt::format("会话ID: {}\n状态: {}\n", r.session_id, r.status);
  bool const ended = r.status.starts_with("Completed") || r.status.starts_with("Exited");
  // A finished command's reply names its exit code, as the other finished replies do; a session
  // the interrupt key destroyed has none to name.
  if (ended && r.exit_code) reply += fmt::format("退出码: {}\n", *r.exit_code);
  reply += "输入已发送";
  if (ended) reply += "，命令已结束";
  if (!r.output.empty())
    reply += fmt::format("\n{}:\n{}", ended ? "输出(末尾)" : "当前输出(末尾)", r.output);
  if (r.watchdog_registered)
    reply += "\n\n提示: 会话仍未结束，后台监护中——再次等待输入或命令结束时会主动通知你，无需用 ht_view_output 主动轮询。";
  co_return reply;
}

}  // namespace

Result<std::string> ht_send_input_execute(std::shared_ptr<SessionManager> const& manager,
                                          nlohmann::json const& args) {
  auto session_id = detail::require_str_arg(args, "ht_session_id");
  if (!session_id) return session_id.error();
  auto input = detail::non_empty_string_arg(args, "input");
  if (input) {
    // One press of Enter per line end, however the line was ended: a terminal reads CR LF as
    // two, and would answer the next prompt with an empty line.
    boost::algorithm::replace_all(*input, "\r\n", "\r");
    if (input->back() != '\n' && input->back() != '\r') *input += '\r';
  }
  auto key_name = detail::non_empty_string_arg(args, "special_key");
  if (!input && !key_name) return fail("必须提供 input 或 special_key 参数");
  return runtime::block_on(manager->runtime(), run_ht_send_input_blocking(manager, std::move(*session_id),
                                                                          std::move(input), std::move(key_name)));
}

Result<std::string> ht_send_input_execute(nlohmann::json const& args) {
  return ht_send_input_execute(SessionManager::global(), args);
}

}  // namespace norvel::terminal
