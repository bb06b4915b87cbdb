// The host core behind every AppHandle: registries, the page bridge and the backend's callbacks.
#pragma once

#include "shell/app.hpp"
#include "shell/detail/refusal_log.hpp"
#include "shell/state.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace norvel::shell::detail {

struct WindowRecord {
  context::WindowConfig config;
  std::vector<WindowEventHook> hooks;
};

struct TrayHandlers {
  std::function<void(AppHandle const&, std::string_view item_id)> on_menu;
  std::function<void(AppHandle const&, platform::TrayIconEvent const&)> on_icon;
};

class AppCore final : public platform::ShellBackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(context::AppContext context, std::unique_ptr<platform::ShellBackend> backend,
          runtime::Runtime& runtime, runtime::Clock& clock);

  AppHandle handle() { return AppHandle(shared_from_this()); }
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

  // Backend callbacks.
  void on_window_event(std::string_view label, platform::WindowEvent& event) override;
  void on_page_message(platform::PageContext const& from, std::string text, platform::ReplyFn reply) override;
  std::uint64_t attach_page(std::string label, platform::PushFn push) override;
  void detach_page(std::uint64_t attachment) override;
  void on_tray_menu(std::string_view item_id) override;
  void on_tray_icon(platform::TrayIconEvent const& event) override;
  void on_key(std::string_view label, platform::KeyEvent const& event) override;
  Result<platform::ServedPage> serve_page(std::string_view request_path) override;
  std::string page_bootstrap_script(std::string_view label, std::string_view transport) override;

  std::string bootstrap_script(std::string_view label, std::string_view transport, std::string_view ws_url) const;

  // Windows (main thread).
  Result<void> create_window(context::WindowConfig const& config);
  bool has_window(std::string_view label) const;
  std::optional<context::WindowConfig> window_config(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  void add_window_hook(std::string_view label, WindowEventHook hook);

  // Writes the refusal summaries whose minute is over (any thread).
  void flush_refusals();

  // Events (any thread).
  Result<void> emit(std::optional<std::string> target, std::string_view event, common::OrderedJson const& payload);
  ListenerId listen(std::string event, EventHandler handler, bool once);
  void unlisten(ListenerId id);
  Result<void> send_channel(std::uint64_t attachment, std::uint64_t channel, common::OrderedJson const& message);

  // The caller's page subscribes to or leaves an event (main thread).
  void subscribe(std::uint64_t attachment, std::string event, std::int64_t handler);
  void unsubscribe(std::uint64_t attachment, std::string const& event, std::int64_t handler);
  // Whether a page attached under `label` listens for any event: its script has run.
  bool page_listening(std::string_view label) const;

  context::AppContext const context;
  std::unique_ptr<platform::ShellBackend> const backend;
  runtime::Runtime& runtime;
  runtime::Clock& clock;
  std::string const secret;
  std::thread::id ui_thread;
  StateStore states;
  InvokeHandler invoke_handler;
  SetupHook setup_hook;
  WindowEventHook app_window_hook;
  TrayHandlers tray;
  std::function<void(int exit_code)> end_requested_hook;
  // Set by the first request to end; the hook runs for that one.
  bool request_end(int exit_code);
  bool end_requested() const { return end_requested_.load(); }
  std::function<void(std::string_view label, platform::KeyEvent const&)> key_handler;
  // Dialogs open or about to open, from the dialog service and the pages alike. Links from any
  // web page ask questions and report refusals in dialogs; past the cap a dialog is answered as
  // cancelled with a warning, so a flood of them neither covers the screen nor holds the
  // blocking pool's threads. A true answer must be followed by leave_dialog() once it is answered.
  static constexpr std::size_t max_waiting_dialogs = 8;
  bool enter_dialog(std::string_view title);
  void leave_dialog() { waiting_dialogs_.fetch_sub(1); }

 private:
  void deliver(std::optional<std::string> const& target, std::string const& event, std::string const& payload);
  void handle_invoke(platform::PageContext const& from, nlohmann::json const& message, Responder responder);
  void warn_refused(std::string const& label, std::string line);

  RefusalLog refusals_;
  std::atomic<bool> end_requested_{false};
  std::atomic<std::size_t> waiting_dialogs_{0};

  mutable std::mutex windows_mu_;
  std::map<std::string, WindowRecord, std::less<>> windows_;

  struct Listener {
    ListenerId id;
    std::string event;
    EventHandler handler;
    bool once;
  };
  struct Attachment {
    std::string label;
    platform::PushFn push;
  };
  mutable std::mutex events_mu_;
  ListenerId next_listener_ = 1;
  std::vector<Listener> listeners_;
  std::uint64_t next_attachment_ = 1;
  std::map<std::uint64_t, Attachment> attachments_;
  std::set<std::tuple<std::uint64_t, std::string, std::int64_t>> subscriptions_;
};

// Built-in commands of the shell ("window|close", "app|version", ...), after the capability check.
Result<nlohmann::json> run_builtin(AppCore& core, platform::PageContext const& caller, std::string_view name,
                                   nlohmann::json const& args);
// Whether a built-in command is a dialog ("dialog|open", ...), which answers when the user does.
bool is_builtin_dialog(std::string_view name);
// Opens the dialog of a built-in dialog command above the caller's window (main thread); the
// responder gets its answer, or the cancel answer once the end has been asked for.
void open_builtin_dialog(AppCore& core, platform::PageContext const& caller, std::string_view name,
                         nlohmann::json const& args, Responder responder);

// Event names are letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

}  // namespace norvel::shell::detail
