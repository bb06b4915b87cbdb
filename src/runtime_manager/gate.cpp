#include "runtime_manager/gate.hpp"

#include "runtime/task.hpp"
#include "runtime_manager/detector.hpp"
#include "runtime_manager/installer.hpp"
#include "runtime_manager/python_probe.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <string>

namespace norvel::runtimes {

namespace {

void show_and_focus_main(GateHost& host) {
  if (!host.has_window(main_window_label)) return;
  (void)host.show_window(main_window_label);
  (void)host.focus_window(main_window_label);
}

bool ended_stage(std::string_view stage) { return stage == "ready" || stage == "done" || stage == "error"; }

// Passes everything on to the shell and keeps the last record sent for each runtime, so the end
// of a run knows which rows the installer left without an outcome.
class RecordingHost final : public GateHost {
 public:
  explicit RecordingHost(std::shared_ptr<GateHost> inner) : inner_(std::move(inner)) {}

  runtime::Runtime& runtime() override { return inner_->runtime(); }
  Result<void> emit(std::string_view event, common::OrderedJson const& payload) override {
    if (event == install_progress_event) {
      auto name = payload.find("name");
      auto stage = payload.find("stage");
      if (name != payload.end() && name->is_string() && stage != payload.end() && stage->is_string()) {
        std::lock_guard lock(mu_);
        last_stage_[name->get<std::string>()] = stage->get<std::string>();
      }
    }
    return inner_->emit(event, payload);
  }
  bool has_window(std::string_view label) override { return inner_->has_window(label); }
  Result<void> show_window(std::string_view label) override { return inner_->show_window(label); }
  Result<void> focus_window(std::string_view label) override { return inner_->focus_window(label); }
  Result<void> close_window(std::string_view label) override { return inner_->close_window(label); }
  Result<void> create_window(SetupWindowOptions const& options) override { return inner_->create_window(options); }

  std::string last_stage(std::string const& name) const {
    std::lock_guard lock(mu_);
    auto it = last_stage_.find(name);
    return it == last_stage_.end() ? std::string() : it->second;
  }

 private:
  std::shared_ptr<GateHost> inner_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> last_stage_;
};

}  // namespace

SetupWindowOptions setup_window_options() {
  SetupWindowOptions o;
  o.label = std::string(setup_window_label);
  o.url = "/runtime-setup.html?lang=cn";
  o.title = "环境初始化";
  o.width = 480;
  o.height = 300;
  o.resizable = false;
  o.decorations = false;
  o.center = true;
  return o;
}

std::vector<DetectedRuntime> missing_runtimes(std::vector<DetectedRuntime> const& detected) {
  auto const rows = runtime_specs();
  std::vector<DetectedRuntime> out;
  for (auto const& d : detected) {
    if (!std::holds_alternative<Missing>(d.status)) continue;
    for (auto const& row : rows) {
      if (row.name == d.name && !platform_sources(row).empty()) {
        out.push_back(d);
        break;
      }
    }
  }
  return out;
}

std::vector<RuntimeInstallProgress> initial_records(std::vector<DetectedRuntime> const& detected,
                                                    std::vector<DetectedRuntime> const& missing, bool python_ready) {
  uint64_t const total = missing.size() + 1;
  std::vector<RuntimeInstallProgress> out;
  for (auto const& d : detected) {
    bool is_missing = false;
    for (auto const& m : missing) is_missing = is_missing || m.name == d.name;
    out.push_back(RuntimeInstallProgress{d.name, d.display_name, is_missing ? "pending" : "ready",
                                         is_missing ? 0u : 100u, std::nullopt, 0, total});
  }
  out.push_back(RuntimeInstallProgress{"python", "Python", python_ready ? "ready" : "pending", python_ready ? 100u : 0u,
                                       std::nullopt, 0, total});
  return out;
}

void gate_runtime_setup(std::shared_ptr<GateHost> host, Timing timing, runtime::Clock& clock) {
  ensure_pip_shims();
  std::vector<DetectedRuntime> const detected = detect_all_runtimes();
  std::vector<DetectedRuntime> missing = missing_runtimes(detected);
  // The probe begun at the program's start has run beside the windows' construction.
  auto const early = take_early_python_probe();
  bool const python_ready = early ? *early : probe_system_python(timing.python_probe_limit);

  if (python_ready && missing.empty()) {
    spdlog::info("[RuntimeInstaller] 所有运行时已就绪，直接显示主窗");
    show_and_focus_main(*host);
    return;
  }
  if (auto built = host->create_window(setup_window_options()); !built)
    spdlog::warn("[RuntimeInstaller] 创建进度窗口失败，跳过 UI 展示: 无法创建窗口 runtime_setup: {}", built.error().message);

  auto records = initial_records(detected, missing, python_ready);
  runtime::Runtime& rt = host->runtime();
  auto task = install_runtimes_in_background(host, std::move(records), std::move(missing), timing, clock);
  runtime::spawn(rt, "install_runtimes_in_background", std::move(task));
}

boost::asio::awaitable<void> install_runtimes_in_background(std::shared_ptr<GateHost> host,
                                                            std::vector<RuntimeInstallProgress> records,
                                                            std::vector<DetectedRuntime> missing, Timing timing,
                                                            runtime::Clock& clock) {
  auto recording = std::make_shared<RecordingHost>(host);
  co_await clock.sleep_for(timing.before_first_events);
  for (auto const& record : records) (void)recording->emit(install_progress_event, common::OrderedJson(record));
  co_await clock.sleep_for(timing.after_first_events);
  spdlog::info("[RuntimeInstaller] 开始异步安装运行时...");
  Result<void> installed = fail("");
  try {
    installed = co_await install_runtimes(recording, std::move(missing), timing, clock);
  } catch (std::exception const& e) {
    // The main window must still come up.
    installed = fail("{}", e.what());
  }
  if (installed)
    spdlog::info("[RuntimeInstaller] 所有运行时安装完成");
  else
    spdlog::warn("[RuntimeInstaller] 运行时安装出错: {}", installed.error().message);
  if (!installed) {
    // A row the installer left without an outcome failed with the run: the page shows a failure
    // for it, never completion.
    for (auto record : records) {
      if (ended_stage(recording->last_stage(record.name))) continue;
      record.stage = "error";
      record.percent = 0;
      record.error = installed.error().message;
      (void)recording->emit(install_progress_event, common::OrderedJson(record));
    }
  }
  co_await clock.sleep_for(timing.before_window_changes);
  if (installed) {
    if (host->has_window(setup_window_label)) (void)host->close_window(setup_window_label);
    show_and_focus_main(*host);
    co_return;
  }
  // After a failure the set-up window stays over main with what failed and what happens next,
  // until the user closes it.
  show_and_focus_main(*host);
  if (host->has_window(setup_window_label)) {
    (void)host->show_window(setup_window_label);
    (void)host->focus_window(setup_window_label);
  }
}

}  // namespace norvel::runtimes
