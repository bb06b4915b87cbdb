// Sending input to a live session and waiting for its reaction.
#include "ht_integration/command_reporter.hpp"
#include "ht_integration/command_watchdog.hpp"
#include "ht_integration/output_files.hpp"
#include "ht_integration/session_manager.hpp"
#include "ht_integration/special_keys.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/this_coro.hpp>

namespace norvel::terminal {

namespace {

using Kind = SessionStatus::Kind;

// Bounds the output returned while the command still runs; a command that has ended gets
// kOutputTailChars instead.
inline constexpr std::size_t kRunningTailChars = 1000;

// Sends one message to the session's actor and waits for its answer. The caller has already split
// the reply channel: the sending half travels inside `message`, the receiving half is `answer`.
// Three failures become internal errors: the actor takes no more messages, it drops the reply
// channel without answering, or it answers with an error of its own. No time limit is set on the
// wait here.
boost::asio::awaitable<SessionResult<void>> deliver(CommandSender const& commands, PtyCommand message,
                                                     ReplyReceiver<WriteReply> answer) {
  bool const sent = co_await commands.send(std::move(message));
  if (!sent) co_return SessionError::internal("会话已关闭");
  std::optional<WriteReply> reply = co_await answer.receive();
  if (!reply) co_return SessionError::internal("响应通道关闭");
  if (reply->error) co_return SessionError::internal(*reply->error);
  co_return boost::system::result<void, SessionError>{};
}

}  // namespace

// Compares the whole lower-cased name, so "Ctrl+C" and "c-c" both give CtrlC, while a name with a
// space around it is refused. The error quotes the name as the caller wrote it.
SessionResult<SpecialKey> special_key_bytes(std::string_view name) {
  std::string const lower = boost::algorithm::to_lower_copy(std::string(name));
  if (lower == "c-c" || lower == "ctrl-c" || lower == "ctrl+c") return SpecialKey::CtrlC;
  if (lower == "c-d" || lower == "ctrl-d" || lower == "ctrl+d") return SpecialKey::CtrlD;
  if (lower == "c-z" || lower == "ctrl-z" || lower == "ctrl+z") return SpecialKey::CtrlZ;
  if (lower == "enter" || lower == "return") return SpecialKey::Enter;
  if (lower == "tab") return SpecialKey::Tab;
  return SessionError::internal(
      fmt::format("未知的特殊按键: '{}', 支持: C-c, C-d, C-z, Enter, Tab", name));
}

// Delivers text or a key, then polls snapshots until the command reacts or the wait runs out. With
// neither `input` nor `key_name` nothing is sent and the call just waits and reports. A delivery
// that fails returns at once, before the session's watch or table entry is touched.
boost::asio::awaitable<SessionResult<SendInputResult>> SessionManager::send_input(
    std::string id, std::optional<std::string> input, std::optional<std::string> key_name) {
  std::optional<SessionLookup> found = co_await lookup(id);
  if (!found) co_return SessionError::not_found("会话 " + id + " 不存在或已结束");
  if (input && key_name)
    co_return SessionError::internal(
        "input 与 special_key 只能二选一，请只传其中一个（终止命令只传 special_key=\"C-c\"）");
  CommandSender const commands = std::move(found->commands);
  Generation const notified = found->notified_generation;
  std::optional<WatchContext> const watch = std::move(found->watch);
  auto const executor = co_await boost::asio::this_coro::executor;

  if (input) {
    auto channel = make_reply<WriteReply>(executor);
    PtyCommand message = WriteCommand{std::move(*input), std::move(channel.first)};
    ReplyReceiver<WriteReply> answer = std::move(channel.second);
    SessionResult<void> r = co_await deliver(commands, std::move(message), std::move(answer));
    if (!r) co_return r.error();
  }
  if (key_name) {
    auto key = special_key_bytes(*key_name);
    if (!key) co_return key.error();
    // Ctrl-C is not typed into the terminal: the session leaves the table and is killed. If
    // another call removed it first, there is nothing left to kill and the answer is still
    // "Exited", without output or exit code.
    if (*key == SpecialKey::CtrlC) {
      std::optional<SessionEntry> entry = co_await remove(id);
      if (entry) co_await kill_removed(id, std::move(*entry));
      co_return SendInputResult{id, "Exited", "", false, std::nullopt};
    }
    auto channel = make_reply<WriteReply>(executor);
    PtyCommand message = SendKeyCommand{*key, std::move(channel.first)};
    ReplyReceiver<WriteReply> answer = std::move(channel.second);
    SessionResult<void> r = co_await deliver(commands, std::move(message), std::move(answer));
    if (!r) co_return r.error();
  }
  // This call now does the waiting itself. If the command is still going at the end, the watch is
  // registered again below.
  watches_.unregister_watch(id);

  auto const start = clock().steady_now();
  std::optional<StatusSnapshot> last;
  bool actor_gone = false;
  for (;;) {
    // The limit is checked only between polls, so the wait can run over. With a limit of 500 ms
    // and a poll of 200 ms, snapshots are asked for at about 200, 400 and 600 ms.
    if (clock().steady_now() - start >= timing().input_wait) break;
    co_await clock().sleep_for(timing().input_poll);
    SnapshotAnswer answer = co_await ask_snapshot(commands);
    // A busy actor is not a finished command: only one that has ended is.
    if (answer.silent) continue;
    std::optional<StatusSnapshot> snap = std::move(answer.snapshot);
    if (!snap) {
      actor_gone = true;
      // An older snapshot is dropped, so the output below is read from the file, which may hold
      // more than that snapshot did.
      last.reset();
      break;
    }
    // Polling ends when the command is no longer running, or when it has printed something new and
    // then gone quiet. With a settle time of 300 ms, new output followed by 350 ms of idling stops
    // the loop; 350 ms of idling without new output does not.
    bool const stop = snap->status.kind != Kind::Running ||
                      (snap->has_new_output &&
                       snap->idle_ms >= static_cast<std::uint64_t>(
                                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                                timing().input_settle)
                                                .count()));
    last = std::move(snap);
    if (stop) break;
  }
  // No snapshot at all from a live actor (only silence) leaves the command running.
  SessionStatus const final_status = actor_gone ? SessionStatus::exited() : last ? last->status : SessionStatus::running();
  // This status can only have come from a snapshot, so `last` holds a value here. The counter is
  // the one handed to the watch below.
  if (final_status.kind == Kind::WaitingInput) notified->store(last->generation);

  SendInputResult result{id, final_status.display(), "", false, final_status.reported_exit_code()};
  if (final_status.ended()) {
    if (watch) report_command_state(shared_from_this(), *watch, id, "finished");
    // Empty when another call took the session out first; that call then owns the entry, and no
    // shutdown is sent from here.
    std::optional<SessionEntry> entry = co_await remove(id);
    remember_final_status(id, final_status);
    if (entry) {
      PtyCommand shutdown = ShutdownCommand{};
      (void)co_await entry->commands.send(std::move(shutdown));
    }
    if (last) {
      result.output = truncate_output_tail(std::move(last->output), kOutputTailChars).text;
    } else {
      // The pause comes before the read, so that bytes reaching the file in the meantime are still
      // included. Without a readable file the output stays empty.
      co_await clock().sleep_for(timing().input_file_pause);
      std::optional<TailResult> tail = co_await output_file_tail(output_file_path(id), kOutputTailChars);
      if (tail) result.output = std::move(tail->text);
    }
  } else {
    // After nothing but silent polls there is no snapshot, and the output stays empty.
    if (last) result.output = truncate_output_tail(std::move(last->output), kRunningTailChars).text;
    if (watch) {
      register_watch(shared_from_this(), id, *watch, notified);
      result.watchdog_registered = true;
    }
  }
  co_return result;
}

}  // namespace norvel::terminal
