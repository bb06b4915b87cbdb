// The gtk backend's state shared by its windows, tray and dialogs; main thread only unless noted.
#pragma once

#include "shell/gtk/detail/gobject_ptr.hpp"
#include "shell/gtk/detail/loop_queue.hpp"
#include "shell/gtk/gtk_backend.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace norvel::shell::gtk {
class PageWindow;
class Tray;

// A web context whose cookies (SQLite) and site data live under `dir`, kept across runs.
GObjectPtr<WebKitWebContext> persistent_web_context(std::filesystem::path const& dir);

// Starts a program from an argument vector (searched on PATH, standard streams on /dev/null)
// and reaps it when it ends, without waiting for it.
Result<void> spawn_detached(std::vector<std::string> const& argv, platform::ShellBackend::LaunchEnded ended = {});
}  // namespace norvel::shell::gtk

namespace norvel::shell {

struct GtkBackend::Impl {
  explicit Impl(Options o);
  ~Impl();
  // Everything of the toolkit goes; what stays answers that the application has ended.
  void close();

  Options options;
  // Cleared first when the backend is destroyed, so no toolkit callback reaches a host being
  // destroyed; a close clears it once the windows have let go of their pages.
  platform::ShellBackendHost* host = nullptr;
  std::shared_ptr<gtk::LoopQueue> loop = std::make_shared<gtk::LoopQueue>();
  gtk::GObjectPtr<WebKitWebContext> web_context;
  std::map<std::string, std::unique_ptr<gtk::PageWindow>, std::less<>> windows;
  std::unique_ptr<gtk::Tray> tray;
  std::function<void(Result<std::shared_ptr<GuardableWebView>>)> webview_hook;
  // Follows the session bus: tray icons show only while a StatusNotifier watcher owns its name.
  guint tray_host_watch = 0;
  bool tray_host = false;
  // The closers of the dialogs still open, by the order they were opened.
  std::map<std::uint64_t, std::function<void()>> open_dialogs;
  std::uint64_t next_dialog = 0;
  bool running = false;
  bool quit_requested = false;
  bool closed = false;
  int exit_code = 0;

  std::string page_origin() const { return options.page_scheme + "://localhost"; }
  gtk::PageWindow* find(std::string_view label) const;
  // The window a dialog stays above: the asker's when it is shown, else main when it is shown.
  GtkWindow* dialog_parent(std::optional<std::string> const& label) const;
  // Answers every open dialog with its cancel answer.
  void close_dialogs();
  // Called by a window whose widget is being destroyed; removes and deletes its record.
  void forget(std::string const& label);
};

}  // namespace norvel::shell
