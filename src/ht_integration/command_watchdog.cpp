/*
 * Follows a command in a terminal session until it ends, keeping the platform and the flow chat
 * informed. register_watch spawns one coroutine per watch, and its loop sleeps a tick, takes one
 * look at the session, reports the state if due, then mails a reminder, a progress note or the
 * final result. State reports run as separate tasks, but mails are awaited, so a slow mail delays
 * the next tick. The loop returns only after a look that finds the command finished, and then the
 * session is removed and shut down.
 */
#include "ht_integration/command_watchdog.hpp"

#include "ht_integration/command_reporter.hpp"
#include "ht_integration/output_files.hpp"
#include "runtime/task.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <bit>
#include <optional>

namespace norvel::terminal {

namespace {

using SteadyTime = runtime::Clock::SteadyTime;

// Rounds down and turns a negative span into 0: 99.9 s gives 99, which is still stage 0.
std::uint64_t whole_secs(runtime::Clock::Duration d) {
  auto const s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The result of one look. Label, mail text and exit code for a tick all come from this one copy,
// so they agree even if the session moves on meanwhile.
struct WatchTick {
  std::string status_text;
  std::string output;
  std::uint64_t lines = 0;
  std::uint64_t generation = 0;
  std::int32_t exit_code = -1;
  bool finished = false;
  bool waiting = false;
  bool truncated = false;
  runtime::Clock::Duration elapsed{};
  std::string note;

  std::chrono::seconds elapsed_secs() const { return std::chrono::seconds(whole_secs(elapsed)); }
};

// State of one watch, held in the frame of watch_command, so it survives every suspension of the
// loop.
class Watch {
 public:
  Watch(std::shared_ptr<SessionManager> m, std::string id, WatchContext w, Generation g,
        std::uint64_t token)
      : manager_(std::move(m)), id_(std::move(id)), watch_(std::move(w)), notified_(std::move(g)),
        token_(token) {}

  boost::asio::awaitable<void> run() {
    auto& clock = manager_->clock();
    // Starts at the stage already reached, so that stage is not mailed: a watch begun at 150 s
    // sends its first progress note at 300 s.
    last_stage_ = watch_stage(whole_secs(clock.steady_now() - watch_.started_at));
    spdlog::info("[WATCHDOG] 开始后台监护: session={} cmd=\"{}\"", id_, watch_.command);
    // Sent before the first sleep; it also sets the label and time that the loop compares against.
    report("running");
    for (;;) {
      co_await clock.sleep_for(manager_->timing().watch_tick);
      std::optional<WatchTick> looked = co_await look();
      // A slow actor skips the whole tick, state report included.
      if (!looked) continue;
      WatchTick const& tick = *looked;
      // Finished outranks waiting, so a tick with both flags set ends the watch.
      std::string_view const label = tick.finished ? "finished" : tick.waiting ? "waiting_input" : "running";
      // A changed label is reported at once; an unchanged one is repeated on the first tick at or
      // after `report_refresh`, as a sign of life.
      if (label != last_label_ || clock.steady_now() - last_report_ >= manager_->timing().report_refresh)
        report(label);
      if (tick.finished) {
        co_await finish(tick);
        co_return;
      }
      if (tick.waiting) {
        co_await remind(tick);
      } else {
        co_await progress(tick);
      }
    }
  }

 private:
  // The label and time are stored as soon as the task is started, not when it succeeds, so a
  // failed report is repeated only at the next refresh or label change.
  void report(std::string_view label) {
    auto& clock = manager_->clock();
    start_report(manager_, CommandReport{id_, watch_, whole_secs(clock.steady_now() - watch_.started_at),
                                         std::string(label)});
    last_label_ = std::string(label);
    last_report_ = clock.steady_now();
  }

  // None when the session is alive but its actor did not answer in time.
  boost::asio::awaitable<std::optional<WatchTick>> look() {
    WatchTick t;
    std::optional<StatusSnapshot> snap;
    std::optional<SessionLookup> found = co_await manager_->lookup(id_);
    if (found) {
      CommandSender commands = std::move(found->commands);
      SessionManager::SnapshotAnswer answer = co_await manager_->ask_snapshot(commands);
      // A session still in the table whose actor is only slow is looked at again next tick.
      if (answer.silent) co_return std::nullopt;
      // `snap` stays empty if the table has no such session, or if the actor was not silent but
      // gave no snapshot. Both are treated below as an ended shell.
      snap = std::move(answer.snapshot);
    }
    std::optional<std::filesystem::path> file = manager_->output_file_path(id_);
    if (snap) {
      // The reader counts the file's lines as it writes them: nothing is read at a tick.
      auto tail = truncate_output_tail(std::move(snap->output), kOutputTailChars);
      t.output = std::move(tail.text);
      t.truncated = tail.truncated;
      t.status_text = snap->status.display();
      t.finished = snap->status.ended();
      t.waiting = snap->status.kind == SessionStatus::Kind::WaitingInput;
      t.exit_code = snap->status.reported_exit_code();
      t.generation = snap->generation;
      // The output file's line count is preferred; the snapshot's own count serves when there is
      // none.
      t.lines = snap->file_lines.value_or(snap->lines);
    } else {
      // The file's end only, never the whole file.
      std::optional<TailResult> from_file = co_await manager_->output_file_tail(file, kOutputTailChars);
      // If the file gives no tail either, the default value stands and the final mail still goes
      // out.
      TailResult tail;
      if (from_file) tail = std::move(*from_file);
      t.output = std::move(tail.text);
      t.lines = tail.total_lines;
      t.truncated = tail.truncated;
      t.status_text = "Exited";
      t.finished = true;
      t.exit_code = -1;  // the shell is gone: its command's status is not known
    }
    // Measured after the awaits above, so time spent waiting for the actor or the file is
    // included.
    t.elapsed = manager_->clock().steady_now() - watch_.started_at;
    t.note = truncation_note(t.truncated, t.lines) +
             OutputStore::cut_note(manager_->output_cut_at(snap ? &*snap : nullptr, file));
    co_return t;
  }

  std::string hint_of(WatchTick const& t) const {
    return append_ht_hint(id_, t.status_text, t.elapsed_secs(), t.lines, t.output, t.note, true);
  }

  // Two gates stand before a mail: the gap since the last reminder, and a generation newer than
  // the last one notified. A prompt held back by the gap is not marked, so a later tick can still
  // send it if the command is still waiting.
  boost::asio::awaitable<void> remind(WatchTick const& t) {
    auto& clock = manager_->clock();
    if (last_reminder_ && clock.steady_now() - *last_reminder_ < manager_->timing().reminder_gap)
      co_return;
    // With 3 already notified, a tick at generation 3 stays silent and one at 4 is mailed.
    if (t.generation <= notified_->load()) co_return;
    std::string message = hint_of(t);
    co_await send_mailbox(*manager_, watch_, std::move(message));
    // Marked once the post has ended, even if it failed, since send_mailbox only logs failures;
    // the same generation is not mailed again.
    notified_->store(t.generation);
    last_reminder_ = clock.steady_now();
    spdlog::info("[WATCHDOG] 命令等待输入(代际 {})，已投提醒并继续监护: session={}", t.generation, id_);
  }

  // Sends at most one note per tick, even if several stages have passed. Waiting ticks do not come
  // here, so a stage reached during a prompt is mailed on the first running tick afterwards.
  boost::asio::awaitable<void> progress(WatchTick const& t) {
    std::uint64_t const secs = t.elapsed_secs().count();
    if (secs < 100) co_return;
    std::uint64_t const stage = watch_stage(secs);
    if (stage <= last_stage_) co_return;
    // Raised before the mail, so a failed delivery is not repeated for this stage.
    last_stage_ = stage;
    std::string message = hint_of(t);
    co_await send_mailbox(*manager_, watch_, std::move(message));
    spdlog::info("[WATCHDOG] 后台进展汇报 #{}: session={} 已运行={}s", stage, id_, secs);
  }

  // The result is mailed before the session is taken apart. If another path has already removed
  // the session, there is no entry, and neither a final status nor a shutdown follows.
  boost::asio::awaitable<void> finish(WatchTick const& t) {
    std::string message = format_finished_result(id_, t.exit_code, t.elapsed_secs(), t.lines, t.output, t.note);
    co_await send_mailbox(*manager_, watch_, std::move(message));
    std::optional<SessionEntry> entry = co_await manager_->remove(id_);
    // "Exited", the text used when no snapshot was available, does not match, so its placeholder
    // exit code of -1 is never remembered as a completed status.
    if (entry && t.status_text == "Completed")
      manager_->remember_final_status(id_, SessionStatus::completed(t.exit_code));
    if (entry) {
      PtyCommand shutdown = ShutdownCommand{};
      (void)co_await entry->commands.send(std::move(shutdown));
    }
    spdlog::info("[WATCHDOG] 命令结束，已投递最终结果并关闭会话: session={} 已运行={}s", id_,
                 t.elapsed_secs().count());
    // The token names this registration, since a newer watch of the same session may have taken
    // its place.
    manager_->watches().remove_watch_entry(id_, token_);
  }

  std::shared_ptr<SessionManager> manager_;
  std::string id_;
  WatchContext watch_;
  // Shared with the caller of register_watch, so a generation already stored there is not mailed
  // again.
  Generation notified_;
  std::uint64_t token_;
  std::uint64_t last_stage_ = 0;
  // Empty until the first reminder, which therefore does not wait for the gap.
  std::optional<SteadyTime> last_reminder_;
  std::string last_label_;
  SteadyTime last_report_{};
};

boost::asio::awaitable<void> watch_command(std::shared_ptr<SessionManager> manager, std::string id,
                                           WatchContext watch, Generation notified, std::uint64_t token) {
  Watch w(std::move(manager), std::move(id), std::move(watch), std::move(notified), token);
  co_await w.run();
}

}  // namespace

// Worked values: 2 h gives 5, 10 h gives 7 (bit_width(10) is 4, so 4 + 3), 16 h gives 8 and 40 h
// gives 9. The doubling rule would also give 8 at 16 h, so the switch to daily steps leaves no
// jump.
std::uint64_t watch_stage(std::uint64_t t) {
  if (t < 100) return 0;
  if (t < 300) return 1;
  if (t < 1800) return 2;
  if (t < 3600) return 3;
  if (t < 57600) return 4 + static_cast<std::uint64_t>(std::bit_width(t / 3600) - 1);
  return 8 + (t - 57600) / 86400;
}

void register_watch(std::shared_ptr<SessionManager> manager, std::string session_id,
                    WatchContext const& watch, Generation notified_generation) {
  auto& registry = manager->watches();
  // Drawn before the spawn because both the coroutine and the registry entry must carry the same
  // token.
  std::uint64_t const token = registry.next_token();
  auto& rt = manager->runtime();
  // The id is copied into the coroutine here, since the insert below moves it away.
  auto handle = runtime::spawn(rt, "watch_command",
                               watch_command(manager, session_id, watch, std::move(notified_generation), token));
  registry.insert(std::move(session_id), token, std::move(handle));
}

// `manager` is a plain reference and must outlive the coroutine; Watch ensures this through its
// shared_ptr. The other parameters are owned by the frame.
boost::asio::awaitable<void> send_mailbox(SessionManager& manager, WatchContext watch, std::string content) {
  std::string const url = flow_api_url(watch.api_base, "/flow-api/mailbox/send");
  nlohmann::json body = {{"content", std::move(content)},
                         {"mail_type", "system_notice"},
                         {"source", "ht_command"},
                         {"to_session_id", watch.flow_session_id}};
  auto headers = platform_headers(watch);
  auto const limit = std::chrono::duration_cast<std::chrono::milliseconds>(manager.timing().http_limit);
  // Terminal output may hold bytes that are not UTF-8; they are replaced so that dump does not
  // throw and lose the mail.
  std::string payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto job = [url, headers = std::move(headers), payload = std::move(payload), limit]() -> Result<void> {
        auto client = build_report_http_client(url, limit);
        if (!client) return client.error();
        auto response = client->post(url, headers, payload);
        if (!response) return response.error();
        // Only the status decides success; the body is used just for the failure text.
        if (response->status < 200 || response->status > 299)
          return fail("HTTP {}: {}", response->status_text(), response->body);
        return ok();
      };
  Result<void> outcome = co_await manager.runtime().blocking().run(std::move(job));
  if (outcome)
    spdlog::info("[WATCHDOG] 信箱投递成功: to_session={}", watch.flow_session_id);
  else
    spdlog::warn("[WATCHDOG] 信箱投递失败（AI 仍可 ht_view_output 兜底）: to_session={} err={}",
                 watch.flow_session_id, outcome.error().message);
}

}  // namespace norvel::terminal
