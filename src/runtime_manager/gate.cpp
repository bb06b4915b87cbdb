/*
 * Decides at start-up whether the main window can be shown at once or a set-up run must come
 * first, and drives that run's windows and records. gate_runtime_setup and retry_runtime_setup
 * both take their picture of the machine from decide and hand it to start_run, which spawns
 * install_runtimes_in_background. The host's SetupState is shared between runs: begin_run must
 * come before the task is spawned and end_run after the error rows, because a retry is refused
 * between the two. RecordingHost puts progress records into that state on their way to the pages.
 */
#include "runtime_manager/gate.hpp"

#include "runtime/task.hpp"
#include "runtime_manager/detector.hpp"
#include "runtime_manager/installer.hpp"
#include "runtime_manager/python_probe.hpp"
#include "runtime_manager/settings.hpp"
#include "runtime_manager/setup_texts.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <string>

namespace norvel::runtimes {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

void show_and_focus_main(GateHost& host) {
  if (!host.has_window(main_window_label)) return;
  (void)host.show_window(main_window_label);
  (void)host.focus_window(main_window_label);
}

// These stages count as an outcome. A row still at "pending", "downloading" or "extracting" when
// the run fails is given an error by the background task.
bool ended_stage(std::string_view stage) { return stage == "ready" || stage == "done" || stage == "error"; }

// The run's state goes to the pages as a courtesy: a send that fails, even by a throw, changes
// nothing of the run.
SetupState::Emit emitter_of(std::shared_ptr<GateHost> const& host) {
  // The lambda holds its own shared_ptr, so the host lives as long as the emitter does.
  return [host](std::string_view event, common::OrderedJson const& payload) {
    try {
      (void)host->emit(event, payload);
    } catch (std::exception const& e) {
      spdlog::debug("[RuntimeInstaller] 状态事件发送失败: {}", e.what());
    }
  };
}

// Passes everything on to the shell; each progress record is kept in the application's set-up
// state as it is sent, so a page that asks later is told the same.
class RecordingHost final : public GateHost {
 public:
  explicit RecordingHost(std::shared_ptr<GateHost> inner) : inner_(std::move(inner)) {}

  runtime::Runtime& runtime() override { return inner_->runtime(); }
  Result<void> emit(std::string_view event, common::OrderedJson const& payload) override {
    if (event != install_progress_event) return inner_->emit(event, payload);
    Result<void> sent = ok();
    // `sent` is captured by reference, so the callback has to run before send_record returns. If
    // it is not called, the result stays ok.
    inner_->setup_state().send_record(
        payload, [&](std::string_view e, common::OrderedJson const& p) { sent = inner_->emit(e, p); });
    return sent;
  }
  bool has_window(std::string_view label) override { return inner_->has_window(label); }
  Result<void> show_window(std::string_view label) override { return inner_->show_window(label); }
  Result<void> focus_window(std::string_view label) override { return inner_->focus_window(label); }
  Result<void> close_window(std::string_view label) override { return inner_->close_window(label); }
  Result<void> create_window(SetupWindowOptions const& options) override { return inner_->create_window(options); }
  SetupState& setup_state() override { return inner_->setup_state(); }
  std::string locale() override { return inner_->locale(); }

 private:
  std::shared_ptr<GateHost> inner_;
};

// Rounds up, so 1500 ms is logged as 2 seconds and a limit under a second does not read as 0.
long long whole_seconds(std::chrono::milliseconds d) { return std::chrono::ceil<std::chrono::seconds>(d).count(); }

// What one look at the machine found: `missing` drives the installation, `records` are the rows
// the page starts with.
struct Decided {
  std::vector<RuntimeInstallProgress> records;
  std::vector<DetectedRuntime> missing;
  bool python_ready = false;
};

Decided decide(Timing const& timing) {
  ensure_pip_shims();
  std::vector<DetectedRuntime> const detected = detect_all_runtimes();
  Decided d;
  d.missing = missing_runtimes(detected);
  // The probe begun at the program's start has run beside the windows' construction.
  auto const early = take_early_python_probe();
  // An early result is used whether it says yes or no; a fresh probe, bounded by the limit, runs
  // when there is none to take.
  d.python_ready = early ? *early : probe_system_python(timing.python_probe_limit);
  d.records = initial_records(detected, d.missing, d.python_ready);
  return d;
}

// The task gets its own copy of `timing` and shares ownership of the host, but holds `clock` by
// reference, so the clock must outlive the run.
void start_run(std::shared_ptr<GateHost> const& host, Decided decided, Timing const& timing, runtime::Clock& clock,
               bool main_up) {
  runtime::Runtime& rt = host->runtime();
  auto task = install_runtimes_in_background(host, std::move(decided.records), std::move(decided.missing), timing,
                                             clock, main_up);
  runtime::spawn(rt, "install_runtimes_in_background", std::move(task));
}

}  // namespace

// Exactly "en-US" gives the English title; another locale gives the Chinese one.
SetupWindowOptions setup_window_options(std::string_view locale) {
  SetupWindowOptions o;
  o.label = std::string(setup_window_label);
  o.url = fmt::format("/runtime-setup.html?lang={}", setup_page_lang(locale));
  o.title = locale == "en-US" ? "Runtime setup" : "环境初始化";
  o.width = 480;
  o.height = 300;
  o.resizable = false;
  o.decorations = false;
  o.center = true;
  return o;
}

// A Missing runtime without a source for this platform is left out, as there would be nothing to
// download, so it does not hold up the gate. The break keeps a runtime from being added twice when
// two rows carry its name.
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

// The stage follows membership in `missing`, not the detected status. With two runtimes missing,
// `total` is 3: the extra step is Python's, and install_runtimes counts the same way.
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
  // Runs before begin_run, so a throw from detection leaves no run marked as going on.
  Decided decided = decide(timing);
  if (decided.python_ready && decided.missing.empty()) {
    spdlog::info("[RuntimeInstaller] 所有运行时已就绪，直接显示主窗");
    show_and_focus_main(*host);
    return;
  }
  // A retry asked for from now on waits for this run to end.
  (void)host->setup_state().begin_run(emitter_of(host));
  // A window that cannot be created does not stop the run: the background task asks has_window
  // before it touches the set-up window, and main still comes up.
  if (auto built = host->create_window(setup_window_options(host->locale())); !built)
    spdlog::warn("[RuntimeInstaller] 创建进度窗口失败，跳过 UI 展示: 无法创建窗口 runtime_setup: {}", built.error().message);
  start_run(host, std::move(decided), timing, clock, false);
}

Result<void> retry_runtime_setup(std::shared_ptr<GateHost> host, Timing timing, runtime::Clock& clock) {
  // Claimed ahead of decide, so a second retry is turned away before it starts another detection.
  if (!host->setup_state().begin_run(emitter_of(host))) return fail("the runtime set-up is running already");
  spdlog::info("[RuntimeInstaller] 重新安装运行时");
  try {
    start_run(host, decide(timing), timing, clock, true);
  } catch (std::exception const& e) {
    // The run never began: a run left marked as going on would refuse every later retry.
    host->setup_state().end_run(emitter_of(host));
    return fail("the runtime set-up could not start: {}", e.what());
  }
  return ok();
}

Timing timing_from_settings() {
  Timing timing;
  auto const limits = runtime_settings().limits_ms;
  // The settings give milliseconds under these names; a name that is not there leaves the built-in
  // value untouched.
  auto take = [&](char const* name, std::chrono::milliseconds& into) {
    if (auto it = limits.find(name); it != limits.end()) into = std::chrono::milliseconds(it->second);
  };
  take("setup", timing.setup_limit);
  take("source", timing.download_limit);
  take("idle", timing.download_idle_limit);
  return timing;
}

void replay_setup_state(GateHost& host, SetupState::Emit const& to_page) { host.setup_state().replay(to_page); }

boost::asio::awaitable<void> install_runtimes_in_background(std::shared_ptr<GateHost> host,
                                                            std::vector<RuntimeInstallProgress> records,
                                                            std::vector<DetectedRuntime> missing, Timing timing,
                                                            runtime::Clock& clock, bool main_up) {
  auto recording = std::make_shared<RecordingHost>(host);
  auto const emit_state = emitter_of(host);
  // Taken before the first pause, so both pauses count against the set-up's limit.
  auto const started = clock.steady_now();
  co_await clock.sleep_for(timing.before_first_events);
  for (auto const& record : records) (void)recording->emit(install_progress_event, common::OrderedJson(record));
  co_await clock.sleep_for(timing.after_first_events);
  spdlog::info("[RuntimeInstaller] 开始异步安装运行时...");

  runtime::Runtime& rt = host->runtime();
  auto work = install_runtimes(recording, std::move(missing), timing, clock);
  auto task = runtime::spawn(rt, "install_runtimes", std::move(work));
  // Main does not wait for the whole installation: past the set-up's limit it comes up and the
  // set-up page says that the runtimes are still being installed.
  auto const first = co_await (task.finished() || clock.sleep_until(started + timing.setup_limit));
  // Index 1 means the clock won the race. That ends the wait, not the installation, whose result
  // is collected by join below.
  if (first.index() == 1) {
    spdlog::warn("[RuntimeInstaller] 运行时安装 {} 秒内未完成，先显示主窗，安装在后台继续", whole_seconds(timing.setup_limit));
    if (!main_up) show_and_focus_main(*host);
    main_up = true;
    host->setup_state().main_shown(emit_state);
    if (host->has_window(setup_window_label)) (void)host->show_window(setup_window_label);
  }
  runtime::JoinResult<Result<void>> const joined = co_await task.join();
  // The main window must come up whatever happened to the installation.
  Result<void> installed = !joined ? Result<void>(fail("{}", joined.error().message)) : *joined;
  if (installed)
    spdlog::info("[RuntimeInstaller] 所有运行时安装完成");
  else
    spdlog::warn("[RuntimeInstaller] 运行时安装出错: {}", installed.error().message);
  if (!installed) {
    // A row the installer left without an outcome failed with the run: the page shows a failure
    // for it, never completion.
    SetupTexts const& texts = setup_texts(host->locale());
    for (auto record : records) {
      // The state is asked, not `record`, which still holds the stage from before the run. A
      // runtime that went from "pending" to "done" is left alone; one still at "pending" because
      // the runtimes folder could not be created becomes "error".
      if (ended_stage(host->setup_state().stage_of(record.name))) continue;
      record.stage = "error";
      record.percent = 0;
      record.error = fmt::format(fmt::runtime(texts.not_installed), record.display_name);
      (void)recording->emit(install_progress_event, common::OrderedJson(record));
    }
  }
  // Comes after the error rows, so a retry is not accepted while they are still being written.
  host->setup_state().end_run(emit_state);
  co_await clock.sleep_for(timing.before_window_changes);
  if (installed) {
    if (host->has_window(setup_window_label)) (void)host->close_window(setup_window_label);
    // `main_up` is true on a retry and once the limit has passed; main is then left as the user
    // has it.
    if (!main_up) show_and_focus_main(*host);
    co_return;
  }
  // After a failure the set-up window stays over main with what failed, a retry and a way out,
  // until the user closes it.
  if (!main_up) show_and_focus_main(*host);
  // When main was brought up just now, focusing the set-up window second is what leaves the focus
  // on it.
  if (host->has_window(setup_window_label)) {
    (void)host->show_window(setup_window_label);
    (void)host->focus_window(setup_window_label);
  }
}

}  // namespace norvel::runtimes
