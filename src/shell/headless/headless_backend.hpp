// The headless shell backend for tests: windows are records, and every outside event is injected.
#pragma once

#include "platform/shell_backend.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvel::shell {

class HeadlessBackend final : public platform::ShellBackend {
 public:
  struct WindowState {
    platform::WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    int drags = 0;
    std::uint64_t attachment = 0;
    std::vector<std::string> pushes;  // what the window's page received
    std::vector<std::string> scripts;  // what the program ran in the window, oldest first
  };

  std::string_view name() const override { return "headless"; }
  void attach(platform::ShellBackendHost& host) override { host_ = &host; }
  int run() override;
  bool post(std::function<void()> task) override;
  void quit(int exit_code) override;

  Result<void> create_window(platform::WindowSpec const& spec) override;
  Result<void> window_op(std::string_view label, platform::WindowOp op) override;
  Result<bool> window_probe(std::string_view label, platform::WindowProbe probe) override;
  Result<void> eval_script(std::string_view label, std::string_view script) override;
  Result<void> validate_menu(std::vector<platform::MenuItemSpec> const& items) override;
  Result<void> create_tray(platform::TraySpec const& spec) override;
  Result<void> set_tray_menu(std::vector<platform::MenuItemSpec> const& items) override;
  bool tray_host_present() override;
  // Whether the desktop is taken to show tray icons; it does unless a test says otherwise.
  void set_tray_host_present(bool present);
  void open_dialog(platform::DialogRequest const& request, platform::DialogDone done) override;
  Result<void> launch_detached(std::vector<std::string> const& argv, LaunchEnded ended) override;
  Result<void> set_window_size(std::string_view label, double width, double height) override;

  // Failure injection: every later call of the operation fails with `text` (for window
  // operations and probes only on `label`, when given). Operation names: "create_window",
  // "show", "hide", "set_focus", "minimize", "unminimize", "maximize", "unmaximize",
  // "toggle_maximize", "start_dragging", "close", "destroy", "probe", "eval_script", "validate_menu",
  // "create_tray", "set_tray_menu", "launch".
  void fail(std::string operation, std::string text, std::optional<std::string> label = std::nullopt);
  void clear_failures();

  // Outside events, delivered through the loop like a toolkit's events.
  void answer_dialogs_with(platform::DialogAnswer answer);  // queued, first in first out
  // With holding on, a question (Ask, Confirm) that finds no queued answer stays open as a
  // desktop's dialog does, until answer_open_question() or quit, which declines it. Off (the
  // default), such a question is declined at once.
  void hold_questions(bool on);
  // Answers the oldest open question through the loop; false when none is open. Any thread.
  bool answer_open_question(bool accepted);
  std::vector<platform::DialogRequest> open_questions() const;
  void inject_close_request(std::string label);
  void inject_tray_menu(std::string item_id);
  void inject_tray_icon(platform::TrayIconEvent event);
  void inject_key(std::string label, platform::KeyEvent event);
  // A message from the top frame of a window's page; the reply reaches `reply`.
  void inject_page_message(std::string label, std::string text, platform::ReplyFn reply);
  std::string bootstrap_script(std::string const& label);

  // Observation, safe from any thread.
  std::optional<WindowState> window(std::string const& label) const;
  std::vector<std::string> window_labels() const;
  std::optional<platform::TraySpec> tray() const;
  std::vector<platform::DialogRequest> dialogs_shown() const;
  std::vector<std::vector<std::string>> launches() const;
  // The exit code every later launch reports (0 unless told).
  void end_launches_with(int exit_code);
  bool running() const;

 private:
  Result<void> check(std::string_view operation, std::string_view label) const;
  void destroy_window(std::string const& label);
  // Runs the oldest queued task with `lock` (on loop_mu_, a task queued) released meanwhile.
  void run_next_task(std::unique_lock<std::mutex>& lock);

  platform::ShellBackendHost* host_ = nullptr;

  mutable std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> tasks_;
  // Held questions with the callbacks that answer them, guarded by loop_mu_.
  bool hold_questions_ = false;
  std::deque<std::pair<platform::DialogRequest, platform::DialogDone>> open_questions_;
  bool running_ = false;
  bool ended_ = false;
  bool quit_ = false;
  int exit_code_ = 0;

  struct Failure {
    std::string operation, text;
    std::optional<std::string> label;
  };
  mutable std::mutex mu_;
  std::vector<Failure> failures_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::optional<platform::TraySpec> tray_;
  std::deque<platform::DialogAnswer> dialog_answers_;
  std::vector<platform::DialogRequest> dialogs_;
  bool tray_host_ = true;
  std::vector<std::vector<std::string>> launches_;
  int launch_exit_code_ = 0;
};

}  // namespace norvel::shell
