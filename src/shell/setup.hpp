// The set-up hook of the application, the window-event logger, close-to-tray, the tray handlers
// and the language listener, with the services of other subsystems the start-up calls.
#pragma once

#include "shell/app_handle.hpp"
#include "shell/tray.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::shell {

// The desktop's URL-scheme facility, as the deep-link subsystem provides it.
struct DeepLinkFacility {
  std::function<Result<void>()> register_scheme;
  std::function<Result<bool>()> is_registered;
  // The links the process was started with; `describe` gives their log form.
  std::function<Result<std::vector<std::string>>()> startup_links;
  std::function<std::string(std::vector<std::string> const&)> describe;
  std::function<void(AppHandle const&, Event const&)> on_deep_link_event;
  std::function<boost::asio::awaitable<void>(AppHandle, std::vector<std::string>)> route_deep_link_later;
};

// What the set-up hook starts in other subsystems. default_setup_services() gives, for every
// subsystem not built yet, a start function that only logs that it is not available.
struct SetupServices {
  std::function<void(std::filesystem::path const&)> purge_old_traces;
  std::optional<DeepLinkFacility> deep_link;
  std::function<boost::asio::awaitable<void>()> restore_mcp_servers;
  std::function<void(AppHandle const&)> gate_runtime_setup;
  std::function<void(AppHandle const&)> init_updater;
  std::function<void(AppHandle const&)> start_skill_auto_update;
  std::function<boost::asio::awaitable<void>(AppHandle)> cleanup_expired_clipboard_images;
  // Keeps a launcher entry of the program on the desktop; off the main thread.
  std::function<void(AppHandle const&)> install_launcher;
};

SetupServices default_setup_services();

// Runs once on the main thread before the loop handles its first event. Answers an error only
// when the tray menu or the tray icon cannot be built; an identity mismatch, a purge thread that
// cannot start or a missing window icon end the process with exit code 101.
Result<void> app_setup(AppHandle const& app, SetupServices const& services);

// Prints close requests and destructions of every window to standard output.
void log_window_event(Window const& window, platform::WindowEvent& event);

// The close hook of "main": the close is prevented and the window hidden, or minimized when the
// desktop shows no tray icons.
void hide_main_on_close(Window const& window, platform::WindowEvent& event);

void on_tray_menu_event(AppHandle const& app, std::string_view item_id);
void on_tray_icon_event(AppHandle const& app, platform::TrayIconEvent const& event);
void on_locale_changed(AppHandle const& app, Event const& event);

// Shows, unminimizes and focuses "main" when it exists; each failure is ignored.
void bring_main_forward(AppHandle const& app);

// The process-wide slot of the application handle, filled once by the set-up hook.
std::optional<AppHandle> app_handle_slot();
// The application's one tray icon, set once by the set-up hook; kept with the application (its
// managed state) so that no application outlives its tray.
std::optional<TrayIcon> tray_handle_slot(AppHandle const& app);

// Writes `text` to standard error and ends the process with exit code 101.
[[noreturn]] void fatal_exit(std::string_view text);

}  // namespace norvel::shell
