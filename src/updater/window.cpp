/*
 * Drives the updater window and the main window through the host. One label serves every mode, so
 * opening either re-aims the window already there or creates it from the spec. An error message
 * takes a second path: the window opens on the error page, and a spawned task emits the text after
 * a delay. Closing consults the last check result in the shared state to decide whether the main
 * window returns.
 */
#include "updater/window.hpp"

#include "runtime/task.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace norvel::updater {
namespace {

void bring_forward(UpdaterHost& host, std::string_view label) {
  (void)host.show_window(label);
  (void)host.unminimize_window(label);
  (void)host.focus_window(label);
}

// Takes its arguments by value because the coroutine outlives the call that spawned it; references
// could dangle after the wait.
boost::asio::awaitable<void> deliver_error_later(UpdaterApp app, std::string message) {
  auto const delay = std::chrono::duration_cast<runtime::Clock::Duration>(app.timings.error_event_delay);
  co_await app.clock->sleep_for(delay);
  // The window may have been closed during the wait, or never created; the message is then
  // dropped.
  if (!app.host->has_window(updater_window_label)) co_return;
  common::OrderedJson payload = message;
  (void)app.host->emit_to(updater_window_label, "updater://error", payload);
}

}  // namespace

UpdaterWindowSpec updater_window_spec(UpdaterApp const& app, std::string url) {
  UpdaterWindowSpec spec;
  spec.label = updater_window_label;
  spec.url = std::move(url);
  spec.title = "Pelmax Desktop 更新";
  spec.user_agent = app.user_agent;
  spec.width = 520;
  spec.height = 420;
  spec.min_width = 480;
  spec.min_height = 380;
  spec.resizable = false;
  spec.closable = true;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.center = true;
  spec.skip_taskbar = false;
  return spec;
}

void open_updater_window(UpdaterApp const& app, std::string const& address) {
  auto& host = *app.host;
  if (host.has_window(updater_window_label)) {
    spdlog::info("[Updater] 复用已存在的更新窗口");
    bring_forward(host, updater_window_label);
    (void)host.eval_in_window(updater_window_label, fmt::format("window.location.href = '{}'", address));
    return;
  }
  spdlog::info("[Updater] 创建更新窗口 url={}", address);
  auto created = host.create_window(updater_window_spec(app, address));
  // The failure stops at the log, so callers can't tell that no window appeared.
  if (!created) {
    spdlog::warn("[Updater] 创建更新窗口失败: {}", created.error().message);
    return;
  }
  spdlog::info("[Updater] 更新窗口已创建");
}

void open_updater_error_window(UpdaterApp const& app, std::string message) {
  open_updater_window(app, error_page);
  (void)runtime::spawn(app.host->runtime(), "updater error event", deliver_error_later(app, std::move(message)));
}

void show_main_window(UpdaterApp const& app) {
  if (app.host->has_window(main_window_label)) bring_forward(*app.host, main_window_label);
}

Result<void> close_updater_window(UpdaterApp const& app) {
  // Copied before the window closes, so a result that changes during the close does not alter the
  // decision below.
  auto const current = app.state->current_check_result();
  auto& host = *app.host;
  if (host.has_window(updater_window_label)) {
    // A failed close returns here and "main" is not brought back, even after a forced result. When
    // no updater window is open, the step is skipped and "main" can still return.
    if (auto closed = host.close_window(updater_window_label); !closed) return closed;
  }
  if (current.kind == UpdateCheckResult::Kind::forced && host.has_window(main_window_label)) {
    show_main_window(app);
  }
  return ok();
}

}  // namespace norvel::updater
