/*
 * Builds the list of page commands and gives each one a body that fits its mode. The rows first
 * state the name, arguments, mode and error form with empty bodies; attach_bodies then fills in
 * those it knows by name, and command_table gives what is left a fixed "not implemented" answer. A
 * caller can therefore invoke the body of a command's mode without testing whether it is set. The
 * order of a row's arguments is a contract with its body, which reads them by position.
 */
#include "shell/command_table.hpp"

#include "common/records/file_monitor.hpp"
#include "deep_link/pending.hpp"

#include <fmt/format.h>

namespace norvel::shell {

// Bodies that are built, by command name (command_bodies.cpp).
void attach_bodies(std::vector<CommandSpec>& table);

namespace {

using Kind = AppError::Kind;
// Short names keep each command on about one row of the table. S selects sync_body, called with a
// reference to the arguments.
constexpr auto S = Mode::Sync;
// A selects async_body, which takes the arguments by value because it may outlive the call that
// started it.
constexpr auto A = Mode::Async;
// None is for bodies that report no failure. Such a row can still answer with an error text while
// it has no body, as not_implemented shows.
constexpr auto None = ErrorForm::None;
constexpr auto Text = ErrorForm::Text;
constexpr auto Err = ErrorForm::AppError;
constexpr bool F = true;  // frame: the main page relays it for the framed web application
constexpr bool _ = false;

// Leaves both bodies empty, which is how command_table later recognises a command that still needs
// one. The kind is optional and only has a use with the AppError form.
CommandSpec row(std::string_view name, Mode mode, ErrorForm form, bool frame, std::vector<ArgSpec> args,
                std::optional<Kind> kind = std::nullopt) {
  return CommandSpec{name, mode, form, kind, frame, std::move(args), {}, {}};
}

// Each argument list is read in order by read_args and gives the body its indexes. For
// install_market_mcp_cmd, "hash" is 0, "downloadUrl" 1, "envVars" 2, "openWindow" 3 and the handle
// 4, so moving app() to the front would shift every other index. The keys are matched exactly,
// upper and lower case included, against the members of the page's payload. Names and keys are
// kept as string views, so they must be literals or other text that outlives the table.
std::vector<CommandSpec> rows() {
  using namespace arg;
  // A new command needs a row here and, once it is built, an entry of the same name in the map for
  // its mode in attach_bodies. The name is the only link between the two, so it should be unique.
  return {
      // Shared records, configuration and state.
      row("get_channel_marker", S, None, F, {}),
      row("update_channel_marker", S, Text, F, {json("patch")}),
      row("log_channel_frontend_event", S, None, _, {text("event"), opt_text("detail")}),
      row("set_locale_cmd", S, Text, _, {text("locale")}),
      row("get_initial_locale_cmd", S, None, _, {}),
      // Application shell.
      row("exit_app", S, None, _, {app()}),
      row("get_deep_link_scheme", S, None, F, {}),
      row("get_region_code", S, None, _, {}),
      row("show_main_window", A, Err, _, {app()}, Kind::Window),
      row("show_main_window_and_reload", A, Err, _, {app()}),
      row("show_mcp_window", A, Err, F, {app()}, Kind::Generic),
      row("show_plugins_window", A, Err, F, {app()}, Kind::Generic),
      row("show_skills_window", A, Err, F, {app()}, Kind::Generic),
      row("show_settings_window", A, Err, F, {app()}, Kind::Generic),
      row("logout_and_exit", A, Err, _, {app()}, Kind::Window),
      row("select_folders_dialog", A, None, F, {app()}),
      row("select_files_dialog", A, None, F, {app()}),
      row("pick_folder_cmd", A, None, F, {app()}),
      row("save_file_cmd", A, Err, F, {text("folderPath"), text("filename"), text("data")}, Kind::Generic),
      row("save_clipboard_image", A, Err, F, {app(), text("base64Data"), text("ext")}),
      row("shell_open", A, Err, F, {app(), text("url")}, Kind::Generic),
      row("open_log_dir_cmd", A, Err, _, {}, Kind::Config),
      row("open_config_dir_cmd", A, Err, _, {}),
      row("open_tool_failures_dir_cmd", A, Err, _, {}),
      row("get_config_cmd", A, None, F, {}),
      row("set_nats_url_cmd", A, Err, _, {text("url")}),
      row("set_api_base_url_cmd", A, Err, _, {text("url")}),
      // Cloud link.
      row("set_current_user", A, None, _,
          {app(), text("userId"), opt_text("username"), opt_text("token"), opt_text("email"),
           opt_text("natsSecret")}),
      row("get_current_user", A, None, _, {}),
      row("clear_current_user", A, None, _, {}),
      // MCP server manager.
      row("parse_mcp_json", S, Text, _, {text("json")}),
      row("parse_mcp_json_batch", S, Text, _, {text("json")}),
      row("add_mcp_cmd", A, Text, F, {text("name"), text("json")}),
      row("install_mcp_cmd", A, Text, F, {text("name"), app()}),
      row("install_market_mcp_cmd", A, Text, F,
          {text("hash"), text("downloadUrl"), text_map("envVars"), opt_flag("openWindow"), app()}),
      row("uninstall_mcp_cmd", A, Text, _, {text("name")}),
      row("start_mcp_cmd", A, Text, _, {text("name")}),
      row("stop_mcp_cmd", A, Text, _, {text("name")}),
      row("list_mcps_cmd", A, None, F, {}),
      row("get_mcp_status_cmd", A, None, _, {}),
      row("list_mcp_tools_cmd", A, Text, _, {text("name")}),
      row("call_mcp_tool_cmd", A, Text, _, {text("name"), text("toolName"), json("args")}),
      row("forward_mcp_request_cmd", A, None, _, {text("toolName"), json("arguments")}),
      // Windows sandbox.
      row("setup_workdir_ace", S, Text, F, {app(), text("workdir")}),
      row("setup_system_aces", S, Text, _, {app(), texts("dirs")}),
      row("setup_flow_aces", S, Text, F, {app(), text("flowId"), jsons("folders")}),
      row("set_flow_sandbox", S, Text, _, {text("flowId"), text("workDir")}),
      row("cleanup_flow_aces", S, Text, F, {app(), text("flowId")}),
      row("remove_flow_sandbox", S, Text, F, {app(), text("flowId")}),
      row("list_workdir_aces", S, Text, _, {}),
      row("list_system_aces", S, Text, _, {}),
      row("list_flow_aces", S, Text, _, {}),
      row("get_sandbox_status", S, None, _, {}),
      row("get_system_dirs", S, None, F, {}),
      row("get_default_security_dirs", S, Text, F, {}),
      row("cleanup_all_system_aces", S, Text, _, {}),
      row("cleanup_all_workdir_aces", A, Text, _, {}),
      row("cleanup_system_ace_manual", S, Text, _, {text("dirKey")}),
      row("cleanup_workdir_ace_manual", A, Text, _, {text("workdir")}),
      row("get_workdir_ace_progress", S, Text, _, {text("workdir")}),
      row("start_ace_progress_emitter", S, Text, _, {app()}),
      row("cancel_ace_task", S, None, _, {text("workdir")}),
      // Skills.
      row("list_local_skills_cmd", A, None, F, {}),
      row("install_skill_cmd", A, Err, F, {text("hash"), opt_flag("openWindow"), app()}),
      row("uninstall_skill_cmd", A, Err, _, {text("name")}),
      row("upload_skill_cmd", A, Err, _, {text("name")}),
      row("check_skill_updates_cmd", A, Err, F, {texts("names")}),
      // Plugins.
      row("get_plugin_info", A, None, _, {}),
      row("list_monitor_configs", A, Text, _, {}),
      row("create_monitor_config", A, Text, _, {record<common::CreateMonitorConfigRequest>("request")}),
      row("update_monitor_config", A, Text, _, {text("id"), record<common::UpdateMonitorConfigRequest>("request")}),
      row("delete_monitor_config", A, Text, _, {text("id")}),
      row("toggle_config_enabled", A, Text, _, {text("id"), flag("enabled")}),
      row("get_monitor_status", A, Text, _, {}),
      row("auto_start_monitors_if_logged_in", A, Text, _, {}),
      row("fetch_available_flows", A, Text, _, {}),
      // Deep links.
      row("take_pending_run_flow", S, None, F, {state<deeplink::PendingRunFlowState>()}),
      row("take_pending_install_template", S, None, F, {state<deeplink::PendingInstallTemplateState>()}),
      // Runtime manager: the set-up page's own.
      row("get_runtime_setup_state", S, None, _, {app()}),
      row("retry_runtime_setup", A, Text, _, {app()}),
      // Updater.
      row("updater_get_status", S, None, _, {}),
      row("updater_manual_check", A, None, _, {app()}),
      row("updater_download", A, Text, _, {app(), channel("onEvent")}),
      row("updater_dismiss_current", S, Text, _, {app()}),
      row("updater_install_and_restart", S, None, _, {app()}),
      row("updater_close", S, Text, _, {app()}),
  };
}

// A free coroutine, so the frame never refers to a lambda's captures.
boost::asio::awaitable<Outcome> ready(Outcome outcome) { co_return outcome; }

}  // namespace

// Answers in the shape the page already expects from a failure of this command. The None form
// shares the plain text answer: set_current_user, for example, gives a JSON string ending in its
// own name, although its row declares no error.
Outcome not_implemented(CommandSpec const& spec) {
  auto text = fmt::format("功能尚未实现: {}", spec.name);
  // Both ways out move the text, which is sound because this one returns at once.
  if (spec.error_form != ErrorForm::AppError) return Outcome::text_error(std::move(text));
  // A row of the AppError form without a fixed kind counts as Generic; install_skill_cmd is such a
  // row. The default branch also takes any kind other than Window and Config, so a row with a new
  // kind needs its own case to keep it.
  switch (spec.error_kind.value_or(Kind::Generic)) {
    case Kind::Window: return Outcome::app_error(AppError::window(std::move(text)));
    case Kind::Config: return Outcome::app_error(AppError::config(std::move(text)));
    default: return Outcome::app_error(AppError::generic(std::move(text)));
  }
}

// Builds a fresh table on each call and returns it by value; the caller owns it, and nothing is
// shared between two tables.
std::vector<CommandSpec> command_table() {
  auto table = rows();
  // Has to come before the loop, which treats an empty body as one that nobody supplied.
  attach_bodies(table);
  for (auto& spec : table) {
    // Only the body of the row's own mode is checked, so the other one may stay empty and must not
    // be called.
    if (spec.mode == Mode::Sync && !spec.sync_body) {
      // The answer is worked out now and captured by value. Capturing spec by reference would
      // leave the body pointing into a local table that may be gone when the command is called.
      spec.sync_body = [outcome = not_implemented(spec)](CallArgs const&) { return outcome; };
    }
    if (spec.mode == Mode::Async && !spec.async_body) {
      // The lambda passes a copy of the answer to ready, whose frame then owns it. If the lambda
      // were a coroutine itself, its captures could be destroyed before the awaitable is resumed.
      spec.async_body = [outcome = not_implemented(spec)](CallArgs) { return ready(outcome); };
    }
  }
  return table;
}

}  // namespace norvel::shell
