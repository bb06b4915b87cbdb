/*
 * Answers page commands that open a secondary window or bring the main one forward. Window work
 * runs on the runtime's blocking pool while the coroutine awaits its result. Commands for the main
 * window look it up by the label "main" and answer success without doing anything when it is
 * absent. The reload and logout commands emit their event only after the window has come forward.
 */
#include "shell/window_commands.hpp"

#include "runtime/blocking_pool.hpp"

namespace norvel::shell {
namespace {

Outcome window_failure(Error const& e) { return Outcome::app_error(AppError::window(e.message)); }

// Steps shared by the main-window commands: an answer of the probe, then unminimize (whose failure
// only some commands report), show and focus. nullopt means the window is there and forward.
std::optional<Outcome> bring_forward(Window const& main, bool unminimize_failure_counts) {
  // The query doubles as a liveness check: if it fails, nothing further is tried on the window.
  auto minimized = main.is_minimized();
  if (!minimized) return window_failure(minimized.error());
  if (*minimized) {
    auto restored = main.unminimize();
    if (!restored && unminimize_failure_counts) return window_failure(restored.error());
  }
  if (auto shown = main.show(); !shown) return window_failure(shown.error());
  if (auto focused = main.set_focus(); !focused) return window_failure(focused.error());
  return std::nullopt;
}

// Window operations wait for the main loop, so they run where blocking is allowed.
boost::asio::awaitable<std::optional<Outcome>> forward_off_loop(AppHandle app, Window main, bool strict) {
  // The window and the flag are captured by copy, so the job holds no reference into this
  // coroutine's frame.
  auto job = [main, strict] { return bring_forward(main, strict); };
  co_return co_await app.runtime().blocking().run(std::move(job));
}

}  // namespace

WindowRequest mcp_window_request() { return {"mcp", "/mcp.html", "MCP 管理", 800, 600}; }
WindowRequest plugins_window_request() { return {"plugins", "/plugins.html", "插件管理", 900, 600}; }
WindowRequest skills_window_request() { return {"skills", "/skills.html", "Skills 管理", 700, 550}; }
WindowRequest settings_window_request() { return {"settings", "/settings.html", "设置", 600, 500}; }

// Parameters are taken by value because the coroutine may resume after the caller's temporaries,
// such as the default timing, are gone. The answer does not tell whether the window was created or
// only focused.
boost::asio::awaitable<Outcome> show_secondary_window(AppHandle app, WindowRequest request,
                                                      WindowUtilsTiming timing) {
  auto job = [app, request, timing] { return open_or_focus_window(app, request, timing); };
  auto opened = co_await app.runtime().blocking().run(std::move(job));
  if (!opened) co_return Outcome::app_error(AppError::generic(opened.error().message));
  co_return Outcome::success();
}

boost::asio::awaitable<Outcome> show_main_window(AppHandle app) {
  auto main = app.get_window("main");
  if (!main) co_return Outcome::success();
  auto failed = co_await forward_off_loop(app, *main, true);
  if (failed) co_return *failed;
  co_return Outcome::success();
}

boost::asio::awaitable<Outcome> show_main_window_and_reload(AppHandle app) {
  auto main = app.get_window("main");
  if (!main) co_return Outcome::success();
  auto failed = co_await forward_off_loop(app, *main, true);
  if (failed) co_return *failed;
  if (auto sent = app.emit("reload-iframe", nullptr); !sent) co_return window_failure(sent.error());
  co_return Outcome::success();
}

// Emits a request and ends nothing itself. A failed unminimize is tolerated here, unlike in the
// two commands above, but a failed query, show or focus still stops it before the event. The clock
// is held by reference and must outlive the coroutine.
boost::asio::awaitable<Outcome> logout_and_exit(AppHandle app, LogoutTiming timing, runtime::Clock& clock) {
  auto main = app.get_window("main");
  if (!main) co_return Outcome::success();
  auto failed = co_await forward_off_loop(app, *main, false);
  if (failed) co_return *failed;
  co_await clock.sleep_for(timing.pause_before_request);
  common::OrderedJson payload = {{"should_exit_after_logout", true}};
  if (auto sent = app.emit("logout-request", payload); !sent) co_return window_failure(sent.error());
  co_return Outcome::success();
}

}  // namespace norvel::shell
