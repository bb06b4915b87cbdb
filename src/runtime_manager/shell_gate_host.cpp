#include "runtime_manager/shell_gate_host.hpp"

#include "runtime_manager/gate.hpp"

namespace norvel::runtimes {
namespace {

class ShellGateHost final : public GateHost {
 public:
  explicit ShellGateHost(shell::AppHandle app) : app_(std::move(app)) {}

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
    if (!created) return created.error();
    return ok();
  }

 private:
  template <class F>
  Result<void> with_window(std::string_view label, F&& op) {
    auto window = app_.get_window(label);
    if (!window) return fail("no window `{}`", label);
    return op(*window);
  }

  shell::AppHandle app_;
};

}  // namespace

std::shared_ptr<GateHost> make_shell_gate_host(shell::AppHandle app) {
  return std::make_shared<ShellGateHost>(std::move(app));
}

void gate_runtime_setup_on_shell(shell::AppHandle const& app) { gate_runtime_setup(make_shell_gate_host(app)); }

}  // namespace norvel::runtimes
