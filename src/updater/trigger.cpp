/*
 * Runs update checks and turns their answers into state, a stashed update and a window. The
 * schedule runs as a detached task whose rounds call check, which asks the self-updater and passes
 * a found update to offer_update, where the policy decides whether it is forced or can be skipped.
 * What one round stores steers the next: the check time throttles silent checks, and a forced
 * result lifts that throttle. In a watched start a second task reports health and then settles the
 * install's record.
 */
#include "updater/trigger.hpp"

#include "updater/start_watch.hpp"

#include "common/url.hpp"
#include "platform/process_info.hpp"
#include "runtime/interval.hpp"
#include "runtime/task.hpp"
#include "updater/policy.hpp"
#include "updater/window.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace norvel::updater {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Step 1: a silent check soon after another one is skipped, unless a forced update is pending.
bool throttled(UpdaterApp const& app) {
  if (app.state->current_check_result().kind == UpdateCheckResult::Kind::forced) return false;
  auto elapsed = app.state->elapsed_since_last_check();
  if (!elapsed) return false;
  // Both sides are cut to whole seconds before comparing: with a 60 s window, 59.9 s counts as 59
  // and is throttled, while 60 s passes.
  auto const whole = duration_cast<seconds>(*elapsed).count();
  auto const window = duration_cast<seconds>(app.timings.silent_throttle).count();
  if (whole >= window) return false;
  spdlog::info("[Updater] silent check 被节流，距上次 {}s < {}s", whole, window);
  return true;
}

void show_check_error(UpdaterApp const& app, TriggerMode mode, std::string const& error) {
  if (mode == TriggerMode::Manual) open_updater_error_window(app, fmt::format("更新检查失败：{}", error));
}

// Steps 8 to 13, once the self-updater has found an update.
void offer_update(UpdaterApp const& app, TriggerMode mode, UpdateHandle handle) {
  std::string const current = handle.current_version();
  std::string const offered = handle.version();
  std::string const notes = handle.notes().value_or("");
  // Whoever answers the manifest's address writes its fields; only the minimum the publisher
  // signed may force an update.
  nlohmann::json policy_manifest = handle.raw_json();
  // Setting a key on an array or a string would throw, so only an object is edited. The edits stay
  // in this local value and leave the handle's own manifest as it came.
  if (policy_manifest.is_object()) {
    auto unsigned_minimum = policy_manifest.find("min_supported_version");
    if (unsigned_minimum != policy_manifest.end()) {
      // With 2.0.0 in the manifest and 1.5.0 signed, this warns and the policy sees 1.5.0; with
      // nothing signed it sees no minimum at all. The warning reads through the iterator, so it
      // must come before the erase.
      if (!handle.signed_min_supported_version() || *unsigned_minimum != *handle.signed_min_supported_version())
        spdlog::warn("[Updater] manifest min_supported_version {} is not signed and is ignored", unsigned_minimum->dump());
      policy_manifest.erase(unsigned_minimum);
    }
    if (auto const& signed_minimum = handle.signed_min_supported_version())
      policy_manifest["min_supported_version"] = *signed_minimum;
  }
  auto result = decide(current, offered, notes, policy_manifest);

  // A skip holds back only silent checks and only skippable updates: a manual check still shows
  // the version, and a forced one is shown in either mode. The result is stored all the same, but
  // this handle is not stashed.
  if (mode == TriggerMode::Silent && result.kind == UpdateCheckResult::Kind::skippable &&
      app.state->is_version_skipped(offered)) {
    spdlog::info("[Updater] 版本 {} 已被用户跳过，silent 模式抑制弹窗", offered);
    app.state->set_current_check_result(std::move(result));
    return;
  }

  // Read before the next line moves `result` away.
  bool const forced = result.kind == UpdateCheckResult::Kind::forced;
  app.state->set_current_check_result(std::move(result));
  if (forced) {
    spdlog::info("[Updater] 进入强制升级模式 current={} latest={}", current, offered);
    if (app.host->has_window(main_window_label)) (void)app.host->hide_window(main_window_label);
  } else {
    spdlog::info("[Updater] 进入可跳过升级模式 current={} latest={}", current, offered);
  }

  // Stashing comes before the window, so that an offer is on screen only when an update is held
  // for its download. After a failure the stored check result remains.
  if (auto stashed = stash_update(app, std::move(handle)); !stashed) {
    spdlog::error("[Updater] 存储 update handle 失败: {}", stashed.error().message);
    return;
  }
  open_updater_window(app, update_page);
}

// The report for the watch, then the install's record is settled: the watch may be gone.
boost::asio::awaitable<void> report_healthy_and_settle(runtime::Clock& clock, std::function<bool()> main_loaded,
                                                       HealthTimings timings,
                                                       std::shared_ptr<SelfUpdaterSettings const> settings) {
  co_await report_healthy_when_settled(clock, std::move(main_loaded), timings);
  if (!settings) co_return;
  std::filesystem::path exe = settings->program_exe;
  // The record is matched against the program folder, so without a configured path the running
  // executable gives it. If that is unknown too, the record is left alone.
  if (exe.empty()) {
    auto running = platform::current_exe_path();
    if (!running) co_return;
    exe = *running;
  }
  settle_first_start(update_places(exe.parent_path(), settings->records_dir), settings->current_version);
}

}  // namespace

char const* mode_name(TriggerMode mode) { return mode == TriggerMode::Manual ? "Manual" : "Silent"; }

boost::asio::awaitable<void> check(UpdaterApp app, TriggerMode mode) {
  // The throttle is tested before the time is recorded. The other way round, each check would find
  // the time it had just written and throttle itself.
  if (mode == TriggerMode::Silent && throttled(app)) co_return;
  // Recorded before the request, so a failed or manual check also holds back the silent ones that
  // follow.
  app.state->record_check_time();
  spdlog::info("[Updater] check 开始 mode={}", mode_name(mode));

  std::string const url = manifest_url(app.updater_endpoint);
  if (auto parsed = common::parse_absolute_uri(url); !parsed) {
    spdlog::warn("[Updater] 解析 region updater_endpoint 失败: {}", parsed.error().message());
    co_return;
  }

  auto builder = updater_builder(app);
  // A builder that could not be made passes its error into the same result, so one branch below
  // handles both failures.
  Result<void> endpoints = builder ? builder->endpoints({url}) : Result<void>(builder.error());
  if (!endpoints) {
    spdlog::warn("[Updater] 设置 updater endpoints 失败: {}", endpoints.error().message);
    co_return;
  }
  auto updater = builder->build();
  if (!updater) {
    spdlog::warn("[Updater] 构造 updater 失败: {}", updater.error().message);
    show_check_error(app, mode, updater.error().message);
    co_return;
  }

  Result<std::optional<UpdateHandle>> answer = co_await updater->check();
  // The answer has two layers: a failed result means the check itself failed, an empty optional
  // means there is no update. A failure leaves the earlier check result in place, so a pending
  // forced update stays forced.
  if (!answer) {
    spdlog::warn("[Updater] 检查更新失败: {}", answer.error().message);
    show_check_error(app, mode, answer.error().message);
    co_return;
  }
  if (!*answer) {
    spdlog::info("[Updater] 已是最新版本");
    // Clears an earlier offer, which also ends a forced result's exemption from the throttle.
    app.state->set_current_check_result(UpdateCheckResult::none());
    if (mode == TriggerMode::Manual) open_updater_window(app, latest_page);
    co_return;
  }
  offer_update(app, mode, std::move(**answer));
}

boost::asio::awaitable<void> scheduled_update_checks(UpdaterApp app) {
  auto const first = duration_cast<runtime::Clock::Duration>(app.timings.first_check_delay);
  co_await app.clock->sleep_for(first);
  co_await check(app, TriggerMode::Silent);

  auto const period = duration_cast<runtime::Clock::Duration>(app.timings.check_period);
  // Created only after the first check: with a 10 s delay, a 5 s check and a 3600 s period, the
  // second check is due 3615 s after the start.
  runtime::Interval ticks(*app.clock, period);
  co_await ticks.tick();  // due at once: the period counts from the end of the first check
  while (true) {
    co_await ticks.tick();
    // When missed ticks come back to back, the throttle drops the checks that fall within its
    // window, unless a forced update is pending.
    co_await check(app, TriggerMode::Silent);
  }
}

void init_updater(UpdaterApp const& app) {
  spdlog::info("[Updater] 初始化自动更新模块");
  if (!app.host->stashed_update()) app.host->manage_stashed_update(std::make_shared<StashedUpdate>());
  (void)runtime::spawn(app.host->runtime(), "scheduled update checks", scheduled_update_checks(app));
  // A set-up hook that got this far says little: a freshly installed version counts as started
  // only once its main window has shown its page for a while.
  if (start_is_watched()) {
    // The lambda copies `host` because the report task outlives this call and its `app` reference.
    // The task holds the clock by reference, so the clock must live as long as the task.
    std::function<bool()> main_loaded = [host = app.host] { return host->main_page_loaded(); };
    HealthTimings const timings{app.timings.healthy_after, app.timings.health_poll};
    (void)runtime::spawn(app.host->runtime(), "healthy start report",
                         report_healthy_and_settle(*app.clock, std::move(main_loaded), timings, app.self_updater));
  }
}

}  // namespace norvel::updater

