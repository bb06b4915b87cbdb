// The body of ht_execute_command: the run request from the call's arguments, then the reply.
#include "ht_integration/terminal_tools.hpp"

#include "builtin_tools/system_params.hpp"
#include "common/debug_notation.hpp"
#include "common/elapsed.hpp"
#include "ht_integration/detail/text_lines.hpp"
#include "ht_integration/output_files.hpp"
#include "ht_integration/tools/tool_args.hpp"
#include "runtime/block_on.hpp"

#include <spdlog/spdlog.h>

#include <system_error>

namespace norvel::terminal {

namespace {

// Only a whole number of zero or more counts: 30 gives 30, while -5, 2.5, the text "30" and a
// missing member give nullopt rather than an error.
std::optional<std::uint64_t> timeout_arg(nlohmann::json const& args) {
  auto const it = args.find("timeout");
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A JSON value built from a signed C++ integer is stored as signed even when positive, hence
  // this second test; the sign check keeps the cast from wrapping.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// A member that is missing or not a string is skipped, while an empty string still sets its
// variable. With nothing to set, the result is nullopt, not an empty map.
std::optional<std::map<std::string, std::string>> flow_env(nlohmann::json const& args) {
  std::map<std::string, std::string> env;
  static constexpr std::pair<char const*, char const*> kPairs[] = {
      {"_SYS_USER_ID", "NORVEL_USER_ID"},     {"_SYS_SESSION_ID", "NORVEL_SESSION_ID"},
      {"_SYS_NODE_ID", "NORVEL_NODE_ID"},     {"_SYS_FLOW_ID", "NORVEL_FLOW_ID"},
      {"_SYS_AUTH_TOKEN", "NORVEL_AUTH_TOKEN"}};
  for (auto const& [key, var] : kPairs)
    if (auto v = detail::string_arg(args, key)) env[var] = std::move(*v);
  // A caller ID without a token member sets the token variable to empty instead of leaving it out,
  // so a call with only _SYS_CALLER_ID still returns a map of one entry.
  if (args.contains("_SYS_CALLER_ID") && !args.contains("_SYS_AUTH_TOKEN")) env["NORVEL_AUTH_TOKEN"] = "";
  if (env.empty()) return std::nullopt;
  return env;
}

// The result decides the mode logged at entry: a folder means sandbox, nullopt means normal.
// Without security_dirs_json there is no folder, even when work_dir is set. With it, work_dir wins
// over the list, and [{"path":"/a"},{"path":"/b"}] gives /a.
std::optional<std::filesystem::path> sandbox_folder(tools::SystemParams const& params) {
  if (!params.security_dirs_json) return std::nullopt;
  if (params.work_dir) return std::filesystem::path(*params.work_dir);
  auto const dirs = nlohmann::json::parse(*params.security_dirs_json, nullptr, false);
  if (!dirs.is_array() || dirs.empty() || !dirs[0].is_object()) return std::nullopt;
  auto const path = dirs[0].find("path");
  if (path == dirs[0].end() || !path->is_string()) return std::nullopt;
  return std::filesystem::path(path->get<std::string>());
}

// Arguments are taken by value so the coroutine frame owns them while it is suspended. The command
// comes separately because the request is moved away in the first step and the log lines still
// need its text.
boost::asio::awaitable<Result<std::string>> ht_execute_command_async(
    std::shared_ptr<SessionManager> manager, RunRequest request, std::string command,
    runtime::Clock::SteadyTime started) {
  auto outcome = co_await manager->execute_command(std::move(request));
  auto const took = common::format_elapsed(manager->clock().steady_now() - started);
  if (!outcome) {
    spdlog::warn("[CMD_TRACE] ✘ ht_execute_command失败: cmd=\"{}\" err={} 总耗时: {}", command,
                 outcome.error().display(), took);
    co_return fail("命令执行失败: {}", outcome.error().display());
  }
  auto const& r = *outcome;
  spdlog::info("[CMD_TRACE] ◀ ht_execute_command完成: cmd=\"{}\" status={} timed_out={} 总耗时: {}",
               command, r.status, r.timed_out, took);
  std::string const note = truncation_note(r.output_truncated, r.lines) + OutputStore::cut_note(r.output_cut_at);
  std::chrono::seconds const elapsed(r.elapsed_secs);
  // Running out of time is an ordinary reply, not a failure: it carries the session ID and status
  // in place of an exit code.
  if (r.timed_out)
    co_return append_ht_hint(r.session_id, r.status, elapsed, r.lines, r.output, note, r.watchdog_registered);
  co_return format_finished_result(r.session_id, r.exit_code, elapsed, r.lines, r.output, note);
}

}  // namespace

Result<std::string> ht_execute_command_execute(std::shared_ptr<SessionManager> const& manager,
                                               nlohmann::json const& args) {
  // Taken before the arguments are read, so the logged time covers that work too.
  auto const started = manager->clock().steady_now();
  auto command = detail::require_str_arg(args, "command");
  if (!command) return command.error();
  auto const timeout = timeout_arg(args);
  auto const params = tools::read_system_params(args);
  auto env = flow_env(args);
  spdlog::info("[CMD_TRACE] ▶ ht_execute_command入口: cmd=\"{}\" timeout={}", *command,
               common::debug_value(timeout));
  auto sandbox_dir = sandbox_folder(params);
  spdlog::info("[CMD_TRACE] ▶ 执行模式判定: mode={} sandbox_dir={}",
               sandbox_dir ? "SANDBOX(沙箱)" : "NORMAL(普通)",
               sandbox_dir ? "Some(" + common::debug_text(sandbox_dir->string()) + ")" : std::string("None"));
  // The cwd argument comes first, then the work folder, then the process's own folder. The
  // error_code overload keeps a failed lookup from throwing; cwd then stays unset.
  std::optional<std::string> cwd = detail::non_empty_string_arg(args, "cwd");
  if (!cwd && params.work_dir) cwd = params.work_dir;
  if (!cwd) {
    std::error_code ec;
    auto const here = std::filesystem::current_path(ec);
    if (!ec) cwd = here.string();
  }
  RunRequest request{*command, std::move(cwd), std::move(sandbox_dir), params.flow_id,
                     detail::string_arg(args, "_stream_subject"), std::move(env)};
  return runtime::block_on(manager->runtime(),
                           ht_execute_command_async(manager, std::move(request), *command, started));
}

Result<std::string> ht_execute_command_execute(nlohmann::json const& args) {
  return ht_execute_command_execute(SessionManager::global(), args);
}

}  // namespace norvel::terminal
