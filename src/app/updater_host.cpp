// The updater's adapter over the application handle, and the restart of the program.
#include "app/hosts.hpp"

#include "app/wiring.hpp"
#include "shell/program_start.hpp"
#include "updater/start_watch.hpp"
#include "updater/state.hpp"
#include "updater/window.hpp"

#include <spdlog/spdlog.h>

namespace norvel::app {
namespace {

// The one error for a weak handle that no longer locks, shared by the methods that return a
// Result.
Error app_ended() { return Error(fail("the application has ended")); }

// Lets the updater reach windows, events and managed state without holding the application. Each
// method that needs the application locks the weak handle anew, for that call only. Once the
// application has ended, methods returning a Result give app_ended(), the bool ones give false,
// stashed_update gives null and restart_app logs.
class ShellUpdaterHost final : public updater::UpdaterHost {
 public:
  ShellUpdaterHost(shell::WeakAppHandle app, runtime::Runtime& rt, std::shared_ptr<RestartPlan const> restart)
      : app_(std::move(app)), rt_(rt), restart_(std::move(restart)) {}

  // Needs no lock, but the runtime is held by reference and so must outlive this host.
  runtime::Runtime& runtime() override { return rt_; }

  // False stands both for a missing window and for an ended application.
  bool has_window(std::string_view label) override {
    auto app = app_.lock();
    return app && app->get_window(label).has_value();
  }

  Result<void> show_window(std::string_view label) override { return op(label, platform::WindowOp::Show); }
  Result<void> unminimize_window(std::string_view label) override {
    return op(label, platform::WindowOp::Unminimize);
  }
  Result<void> focus_window(std::string_view label) override { return op(label, platform::WindowOp::SetFocus); }
  Result<void> hide_window(std::string_view label) override { return op(label, platform::WindowOp::Hide); }
  Result<void> close_window(std::string_view label) override { return op(label, platform::WindowOp::Close); }

  // The window is looked up by label at each call, so one closed in the meantime yields an error
  // instead of a stale handle.
  Result<void> eval_in_window(std::string_view label, std::string_view script) override {
    auto app = app_.lock();
    if (!app) return app_ended();
    auto window = app->get_window(label);
    if (!window) return fail("window `{}` not found", label);
    return window->eval_script(script);
  }

  Result<void> create_window(updater::UpdaterWindowSpec const& spec) override {
    auto app = app_.lock();
    if (!app) return app_ended();
    // Labels are the key for every lookup in this class, so a second window under the same label
    // is refused before anything is built.
    if (app->get_window(spec.label)) return fail("a window labelled `{}` already exists", spec.label);
    context::WindowConfig config;
    config.label = spec.label;
    config.url = spec.url;
    config.title = spec.title;
    config.width = spec.width;
    config.height = spec.height;
    // A minimum of zero or less means none and leaves the config's field as it was. With min_width
    // 400 and min_height 0, only the width gets a lower bound.
    if (spec.min_width > 0) config.min_width = spec.min_width;
    if (spec.min_height > 0) config.min_height = spec.min_height;
    config.center = spec.center;
    config.decorations = spec.decorations;
    config.resizable = spec.resizable;
    config.user_agent = spec.user_agent;
    config.always_on_top = spec.always_on_top;
    config.closable = spec.closable;
    config.skip_taskbar = spec.skip_taskbar;
    // The new window's handle is dropped; later calls find the window again by its label.
    auto created = app->create_window(config);
    if (!created) return created.error();
    return ok();
  }

  Result<void> emit_to(std::string_view label, std::string_view event, common::OrderedJson const& payload) override {
    auto app = app_.lock();
    if (!app) return app_ended();
    return app->emit_to(label, event, payload);
  }

  // The new process is started from the main loop once the single-instance guard is released,
  // so it does not hand itself over to this one; then this process ends through its loop.
  void restart_app() override {
    // The method returns nothing, so the log is the only place where its failures show.
    auto app = app_.lock();
    if (!app) {
      spdlog::error("[Updater] restart requested after the application ended");
      return;
    }
    // The path is empty when the updater came from program_updater's fallback, which passes an
    // empty plan; the pointer is null if updater_host was given none.
    if (!restart_ || restart_->executable.empty()) {
      spdlog::error("[Updater] restart impossible: the program's own path is unknown");
      return;
    }
    // Captures the locked handle and the shared plan, not `this`, so the job still works if the
    // host is destroyed before the loop gets to it.
    auto job = [app = *app, restart = restart_] {
      auto argv = updater::restart_argv(restart->executable, restart->args);
      // Must stay ahead of start_program: this is the step that lets go of what would make the new
      // process defer to this one. An unset hook is skipped.
      if (restart->before_start) restart->before_start();
      if (auto started = shell::start_program(app, std::move(argv)); !started) {
        spdlog::error("[Updater] restart failed: {}", started.error().message);
      }
      // Reached after a failed start as well; the failure is logged and this process ends all the
      // same.
      app.exit(0);
    };
    if (!app->post_to_ui(std::move(job))) spdlog::error("[Updater] restart requested after the event loop ended");
  }

  // Null means either that nothing is stashed or that the application has ended; callers cannot
  // tell which.
  std::shared_ptr<updater::StashedUpdate> stashed_update() override {
    auto app = app_.lock();
    return app ? app->state<updater::StashedUpdate>() : nullptr;
  }

  // False when the application has ended or when manage() declines the holder, so the caller must
  // not assume that its holder is the one in use.
  bool manage_stashed_update(std::shared_ptr<updater::StashedUpdate> holder) override {
    auto app = app_.lock();
    return app && app->manage(std::move(holder));
  }

  // Both conditions are needed: the window may exist before its page has begun to listen, and
  // events sent then would find no listener.
  bool main_page_loaded() override {
    auto app = app_.lock();
    return app && app->get_window(updater::main_window_label).has_value() &&
           app->page_listening(updater::main_window_label);
  }

 private:
  // Common path of the five one-step window methods: lock, find, apply. An ended application and
  // an unknown label give different errors.
  Result<void> op(std::string_view label, platform::WindowOp what) {
    auto app = app_.lock();
    if (!app) return app_ended();
    auto window = app->get_window(label);
    if (!window) return fail("window `{}` not found", label);
    return window->op(what);
  }

  // Weak because the application manages the updater that uses this host; a strong handle here
  // could close a cycle and keep both alive.
  shell::WeakAppHandle app_;
  runtime::Runtime& rt_;
  std::shared_ptr<RestartPlan const> restart_;
};

// The program's updater as a managed state of the application.
struct ProgramUpdater {
  // A type of its own, since managed state is looked up by type: state<ProgramUpdater>() finds
  // exactly this one.
  updater::UpdaterApp app;
};

// The endpoint set by make_updater_app stays unless the wiring names another. The plan is moved
// into shared, constant storage so that the host and a posted restart job can both hold it.
updater::UpdaterApp make_program_updater(shell::AppHandle const& app, UpdaterWiring wiring) {
  auto restart = std::make_shared<RestartPlan const>(std::move(wiring.restart));
  auto made = updater::make_updater_app(updater_host(app.weak(), app.runtime(), std::move(restart)), app.context());
  if (wiring.endpoint) made.updater_endpoint = std::move(*wiring.endpoint);
  return made;
}

}  // namespace

// Must come before the first program_updater call, or that caller gets a separate updater that
// cannot restart the program. A second installation is only logged.
void install_updater(shell::AppHandle const& app, UpdaterWiring wiring) {
  auto made = std::make_shared<ProgramUpdater>(ProgramUpdater{make_program_updater(app, std::move(wiring))});
  if (!app.manage(std::move(made))) spdlog::warn("[Updater] the program's updater was installed already");
}

// Returns a copy. Without a managed updater each call builds a fresh one with an empty plan, so
// its restart_app logs an error and does nothing else.
updater::UpdaterApp program_updater(shell::AppHandle const& app) {
  if (auto managed = app.state<ProgramUpdater>()) return managed->app;
  return make_program_updater(app, {});
}

std::shared_ptr<updater::UpdaterHost> updater_host(shell::WeakAppHandle app, runtime::Runtime& rt,
                                                   std::shared_ptr<RestartPlan const> restart) {
  return std::make_shared<ShellUpdaterHost>(std::move(app), rt, std::move(restart));
}

}  // namespace norvel::app
