/*
 * Carries out the updater page's commands on the shared state and the host held by UpdaterApp. A
 * download reports its progress twice: into the shared status, which a page can ask for at any
 * time, and as JSON events to the sink of the caller. Dismissing and closing both end in
 * close_updater_window.
 */
#include "updater/commands.hpp"

#include "updater/trigger.hpp"
#include "updater/window.hpp"

#include <spdlog/spdlog.h>

#include <memory>

namespace norvel::updater {
namespace {

// What one download remembers between its callbacks.
struct DownloadProgress {
  std::optional<std::uint64_t> total;
  std::uint64_t downloaded = 0;
};

}  // namespace

UpdaterSnapshot updater_get_status(UpdaterApp const& app) { return app.state->updater_status_snapshot(); }

// A forced result is refused before anything changes. Only a skippable one stores its version;
// other kinds just close the window.
Result<void> updater_dismiss_current(UpdaterApp const& app) {
  auto const current = app.state->current_check_result();
  if (current.kind == UpdateCheckResult::Kind::forced) return fail("强制升级模式下无法跳过");
  if (current.kind == UpdateCheckResult::Kind::skippable) {
    spdlog::info("[Updater] 用户跳过版本 {}", current.version);
    app.state->set_skipped_version(current.version);
  }
  return close_updater_window(app);
}

void updater_install_and_restart(UpdaterApp const& app) {
  spdlog::info("[Updater] 手动触发重启");
  app.host->restart_app();
}

Result<void> updater_close(UpdaterApp const& app) { return close_updater_window(app); }

// `app` is taken by value so that the coroutine's frame owns it while suspended.
boost::asio::awaitable<void> updater_manual_check(UpdaterApp app) {
  spdlog::info("[Updater] manual check 被触发");
  co_await check(app, TriggerMode::Manual);
}

boost::asio::awaitable<Result<void>> updater_download(UpdaterApp app, DownloadEventSink on_event) {
  auto handle = take_stashed_update(app);
  if (!handle) co_return fail("未找到待下载的更新（请重新检查）");

  auto& state = *app.state;
  state.set_updater_status(UpdaterStatus::downloading(0, std::nullopt));
  spdlog::info("[Updater] 开始下载并安装 version={}", handle->version());
  // The sink's result is ignored, so a page that no longer listens does not stop the download.
  auto send = [&on_event](DownloadEvent const& event) {
    if (on_event) (void)on_event(to_json(event));
  };
  send(DownloadEvent::started(std::nullopt));

  DownloadProgress progress;
  // The first announced length is kept. With 1000 announced, pieces of 400 and 600 report 400 of
  // 1000, then 1000 of 1000.
  ChunkFn on_chunk = [&](std::uint64_t piece, std::optional<std::uint64_t> announced) {
    if (!progress.total) {
      progress.total = announced;
      send(DownloadEvent::started(announced));
    }
    progress.downloaded += piece;
    state.set_updater_status(UpdaterStatus::downloading(progress.downloaded, progress.total));
    send(DownloadEvent::progress(progress.downloaded, progress.total));
  };
  FinishFn on_finish = [&] {
    state.set_updater_status(UpdaterStatus::ready());
    send(DownloadEvent::finished());
  };

  // Both callbacks refer to locals in this coroutine's frame, so they must not be called after it
  // ends.
  Result<void> outcome = co_await handle->download_and_install(std::move(on_chunk), std::move(on_finish));
  if (!outcome) {
    std::string const text = outcome.error().message;
    spdlog::error("[Updater] 下载/安装失败: {}", text);
    // No event is sent for a failure; the status and the returned error carry it. This also
    // replaces a ready status set by on_finish.
    state.set_updater_status(UpdaterStatus::failed(text));
    // A forced update that cannot be installed must not keep the program out of reach.
    if (state.current_check_result().kind == UpdateCheckResult::Kind::forced) show_main_window(app);
    co_return fail(text);
  }
  spdlog::info("[Updater] 下载安装完成");
  co_return ok();
}

}  // namespace norvel::updater
