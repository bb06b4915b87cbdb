// The bodies of the page commands that are built, attached to their rows by name.
#include "common/channel.hpp"
#include "common/i18n.hpp"
#include "runtime/blocking_pool.hpp"
#include "shell/build_identity.hpp"
#include "shell/clipboard_image.hpp"
#include "shell/command_table.hpp"
#include "shell/file_commands.hpp"
#include "shell/settings_commands.hpp"
#include "shell/window_commands.hpp"

#include <map>

namespace norvel::shell {
namespace {

// Bodies that block (dialogs, files, window operations that wait for the main loop) run on the
// blocking pool rather than on one of the runtime's few threads.
boost::asio::awaitable<Outcome> off_loop(AppHandle app, std::function<Outcome()> body) {
  // The handle and the body are taken by value, so the coroutine frame owns both while it waits
  // for the pool.
  co_return co_await app.runtime().blocking().run(std::move(body));
}

// Adapts an ordinary function to the async form. The lambda it returns is not a coroutine itself:
// it binds the arguments and hands them to off_loop, so the waiting coroutine holds no reference
// to the lambda or its captures.
AsyncBody blocking(std::function<Outcome(CallArgs const&)> body) {
  return [body](CallArgs args) {
    // The handle must be copied out before the next line moves args away.
    auto app = args.app();
    // The bound function owns its copy of the body and the arguments, since it runs later on a
    // pool thread when the caller's objects may be gone.
    std::function<Outcome()> bound = [body, args = std::move(args)] { return body(args); };
    return off_loop(std::move(app), std::move(bound));
  };
}

// The index is the argument's position in the command's row, with an app() entry counted too. A
// wrong index or another stored type makes get throw.
std::string const& text(CallArgs const& args, std::size_t i) { return args.get<std::string>(i); }

// Carries only the error's message over into a generic AppError; a success becomes a JSON string.
Outcome generic_result(Result<std::string> const& r) {
  if (!r) return Outcome::app_error(AppError::generic(r.error().message));
  return Outcome::success(*r);
}

}  // namespace

// Fills the bodies of rows whose name is found in one of the two maps. The rest keep empty bodies,
// which command_table replaces afterwards, so this has to run before that step. A map name without
// a row is ignored without any notice, so a renamed command must be changed in both places.
void attach_bodies(std::vector<CommandSpec>& table) {
  // These run directly with a reference to the arguments and return their outcome at once, with no
  // move to the blocking pool.
  std::map<std::string_view, SyncBody> sync_bodies = {
      {"get_channel_marker", [](CallArgs const&) { return Outcome::success(common::get_channel_marker()); }},
      {"update_channel_marker",
       [](CallArgs const& args) {
         auto merged = common::update_channel_marker(args.get<nlohmann::json>(0));
         return merged ? Outcome::success(*merged) : Outcome::text_error(merged.error().message);
       }},
      {"log_channel_frontend_event",
       [](CallArgs const& args) {
         common::log_channel_frontend_event(args.get<std::string>(0), args.get<std::optional<std::string>>(1));
         return Outcome::success();
       }},
      {"set_locale_cmd",
       [](CallArgs const& args) {
         auto saved = common::set_locale_cmd(args.get<std::string>(0));
         return saved ? Outcome::success() : Outcome::text_error(saved.error().message);
       }},
      {"get_initial_locale_cmd", [](CallArgs const&) { return Outcome::success(common::get_initial_locale_cmd()); }},
      {"exit_app",
       [](CallArgs const& args) {
         // The row lists app() as its single argument, so the handle is also value 0; args.app()
         // would give the same application.
         args.get<AppHandle>(0).exit(0);
         return Outcome::success();
       }},
      {"get_deep_link_scheme", [](CallArgs const&) { return Outcome::success(build::deep_link_scheme); }},
      {"get_region_code", [](CallArgs const&) { return Outcome::success(build::region_code); }},
  };

  // Positions follow the rows: save_clipboard_image lists app() first, so its texts are 1 and 2,
  // while save_file_cmd has no app() and starts at 0. a.app() works even for a row without app(),
  // such as open_log_dir_cmd, because read_args hands the handle to CallArgs separately. Entries
  // that are not wrapped in blocking() return their own awaitable and must not block.
  std::map<std::string_view, AsyncBody> async_bodies = {
      {"show_mcp_window", [](CallArgs a) { return show_secondary_window(a.app(), mcp_window_request()); }},
      {"show_plugins_window", [](CallArgs a) { return show_secondary_window(a.app(), plugins_window_request()); }},
      {"show_skills_window", [](CallArgs a) { return show_secondary_window(a.app(), skills_window_request()); }},
      {"show_settings_window", [](CallArgs a) { return show_secondary_window(a.app(), settings_window_request()); }},
      {"show_main_window", [](CallArgs a) { return show_main_window(a.app()); }},
      {"show_main_window_and_reload", [](CallArgs a) { return show_main_window_and_reload(a.app()); }},
      {"logout_and_exit", [](CallArgs a) { return logout_and_exit(a.app()); }},
      {"select_folders_dialog",
       blocking([](CallArgs const& a) { return select_folders_dialog(a.app(), a.caller_label()); })},
      {"select_files_dialog", blocking([](CallArgs const& a) { return select_files_dialog(a.app(), a.caller_label()); })},
      {"pick_folder_cmd", blocking([](CallArgs const& a) { return pick_folder_cmd(a.app(), a.caller_label()); })},
      {"save_file_cmd",
       blocking([](CallArgs const& a) { return save_file_cmd(text(a, 0), text(a, 1), text(a, 2)); })},
      {"save_clipboard_image",
       blocking([](CallArgs const& a) { return generic_result(save_clipboard_image(a.app(), text(a, 1), text(a, 2))); })},
      {"shell_open", blocking([](CallArgs const& a) { return shell_open(a.app(), text(a, 1)); })},
      {"open_log_dir_cmd", blocking([](CallArgs const& a) { return open_log_dir_cmd(a.app()); })},
      {"open_config_dir_cmd", blocking([](CallArgs const& a) { return open_config_dir_cmd(a.app()); })},
      {"open_tool_failures_dir_cmd", blocking([](CallArgs const& a) { return open_tool_failures_dir_cmd(a.app()); })},
      {"get_config_cmd", blocking([](CallArgs const&) { return get_config_cmd(); })},
      {"set_nats_url_cmd", blocking([](CallArgs const& a) { return set_nats_url_cmd(text(a, 0)); })},
      {"set_api_base_url_cmd", blocking([](CallArgs const& a) { return set_api_base_url_cmd(text(a, 0)); })},
  };

  for (auto& spec : table) {
    // The row's mode is not compared here. A body placed in the map of the other mode leaves the
    // needed one empty, and command_table then fills that with the "not implemented" answer.
    if (auto it = sync_bodies.find(spec.name); it != sync_bodies.end()) spec.sync_body = it->second;
    if (auto it = async_bodies.find(spec.name); it != async_bodies.end()) spec.async_body = it->second;
  }
}

}  // namespace norvel::shell
