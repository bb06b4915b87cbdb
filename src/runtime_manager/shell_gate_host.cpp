/*
 * Lets the runtime gate run on the desktop shell by turning its host calls into calls on the
 * application handle. The free functions at the end each make a new host and pass it to the gate.
 * Progress is not lost between those hosts, because the set-up state belongs to the application
 * and not to one host.
 */
#include "runtime_manager/shell_gate_host.hpp"

#include "runtime_manager/gate.hpp"
#include "runtime_manager/settings.hpp"

#include "common/i18n.hpp"

namespace norvel::runtimes {
namespace {

class ShellGateHost final : public GateHost {
 public:
  explicit ShellGateHost(shell::AppHandle app) : app_(std::move(app)) {
    // One state for the application: the first host made keeps it, every later one shares it.
    (void)app_.manage(std::make_shared<SetupState>());
    // Read back from the application because the object made above is not the shared one when an
    // earlier host has already registered its own.
    state_ = app_.state<SetupState>();
  }

  runtime::Runtime& runtime() override { return app_.runtime(); }

  Result<void> emit(std::string_view event, common::OrderedJson const& payload) override {
    return app_.emit(event, payload);
  }

  bool has_window(std::string_view label) override { return app_.get_window(label).has_value(); }

  Result<void> show_window(std::string_view label) override {
    return with_window(label, [](shell::Window const& w) { return w.show(); });
  }
  Result<void> focus_window(std::string_view label) override {
    return with_window(label, [](shell::Window const& w) { return w.set_focus(); });
  }
  Result<void> close_window(std::string_view label) override {
    return with_window(label, [](shell::Window const& w) { return w.close(); });
  }

  Result<void> create_window(SetupWindowOptions const& o) override {
    context::WindowConfig config;
    config.label = o.label;
    config.url = o.url;
    config.title = o.title;
    config.width = o.width;
    config.height = o.height;
    config.resizable = o.resizable;
    config.decorations = o.decorations;
    config.center = o.center;
    auto created = app_.create_window(config);
    // Only success or the error goes back to the gate, which reaches the window later by its
    // label.
    if (!created) return created.error();
    return ok();
  }

  SetupState& setup_state() override { return *state_; }
  std::string locale() override { return common::get_initial_locale(); }

 private:
  template <class F>
  Result<void> with_window(std::string_view label, F&& op) {
    // Looked up afresh on each call, with no window kept in the host. An unknown label such as "x"
    // gives the error "no window `x`", and op is not run.
    auto window = app_.get_window(label);
    if (!window) return fail("no window `{}`", label);
    return op(*window);
  }

  shell::AppHandle app_;
  std::shared_ptr<SetupState> state_;
};

}  // namespace

std::shared_ptr<GateHost> make_shell_gate_host(shell::AppHandle app) {
  return std::make_shared<ShellGateHost>(std::move(app));
}

void gate_runtime_setup_on_shell(shell::AppHandle const& app) {
  gate_runtime_setup(make_shell_gate_host(app), timing_from_settings());
}

void replay_setup_state_on_shell(shell::AppHandle const& app, std::string const& label) {
  auto host = make_shell_gate_host(app);
  // This sink addresses one label, where the host's own emit would repeat the old rows on every
  // page. A failed send is dropped and does not stop the replay.
  replay_setup_state(*host, [&](std::string_view event, common::OrderedJson const& payload) {
    (void)app.emit_to(label, event, payload);
  });
}

Result<void> retry_runtime_setup_on_shell(shell::AppHandle const& app) {
  return retry_runtime_setup(make_shell_gate_host(app), timing_from_settings());
}

}  // namespace norvel::runtimes
