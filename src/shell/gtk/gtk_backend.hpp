// The desktop backend on Linux: GTK 3 windows with a WebKitGTK view each, AppIndicator tray, GTK dialogs.
#pragma once

#include "platform/shell_backend.hpp"
#include "shell/devtools_guard.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace norvel::shell {

class GtkBackend final : public platform::ShellBackend {
 public:
  struct Options {
    // The URI scheme of the embedded pages; pages live at "<scheme>://localhost/<path>".
    std::string page_scheme = "norvel";
    // Names the tray icon for the desktop (reverse-DNS names are turned into a valid id).
    std::string tray_id = "norvel-desktop";
    // The class the windows carry (WM_CLASS), which the launcher entry names to the desktop.
    std::string wm_class = "norvel-desktop";
    // Where the web views keep cookies and site data across runs (made private to the user),
    // with the cookies of the platform application the main page frames accepted although its
    // origin is not the page's; empty: the toolkit's default, ephemeral as far as tests care.
    std::filesystem::path data_dir;
  };

  // Opens the display; fails when there is none. Must run on the thread that will run the loop.
  static Result<std::unique_ptr<GtkBackend>> create(Options options);
  ~GtkBackend() override;

  // Called on the main thread with every new web view, for the developer-tools guard.
  void set_webview_ready_hook(std::function<void(Result<std::shared_ptr<GuardableWebView>>)> hook);

  std::string_view name() const override { return "gtk"; }
  void attach(platform::ShellBackendHost& host) override;
  int run() override;
  bool post(std::function<void()> task) override;
  void quit(int exit_code) override;
  void close() override;

  Result<void> create_window(platform::WindowSpec const& spec) override;
  Result<void> window_op(std::string_view label, platform::WindowOp op) override;
  Result<bool> window_probe(std::string_view label, platform::WindowProbe probe) override;
  Result<void> eval_script(std::string_view label, std::string_view script) override;
  Result<void> validate_menu(std::vector<platform::MenuItemSpec> const& items) override;
  Result<void> create_tray(platform::TraySpec const& spec) override;
  Result<void> set_tray_menu(std::vector<platform::MenuItemSpec> const& items) override;
  bool tray_host_present() override;
  void open_dialog(platform::DialogRequest const& request, platform::DialogDone done) override;
  Result<void> launch_detached(std::vector<std::string> const& argv, LaunchEnded ended) override;
  Result<void> set_window_size(std::string_view label, double width, double height) override;

  // Observation for diagnostics and tests; main thread only.
  bool page_loaded(std::string_view label) const;
  bool mapped(std::string_view label) const;
  std::vector<std::string> tray_menu_labels() const;
  std::size_t open_dialog_count() const;
  // Runs the body of an async JavaScript function in the top frame of a window's page and hands
  // its JSON-encoded result (or the error) to `done`, on the main thread.
  void run_page_script(std::string_view label, std::string body, std::function<void(Result<std::string>)> done);
  // Ends the web content process of a window, as a crash would.
  void terminate_web_process(std::string_view label);

  struct Impl;

 private:
  explicit GtkBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::shell
