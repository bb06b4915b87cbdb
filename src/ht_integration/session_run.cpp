// The run of one command: start a session, wait for it, stream it, then close or keep it.
#include "ht_integration/command_watchdog.hpp"
#include "ht_integration/detail/text_lines.hpp"
#include "ht_integration/output_files.hpp"
#include "ht_integration/pty_backend/pty_actor.hpp"
#include "ht_integration/pty_backend/pty_session.hpp"
#include "ht_integration/session_manager.hpp"

#include "common/debug_notation.hpp"
#include "common/elapsed.hpp"
#include "common/fs_utils.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace norvel::terminal {

namespace {

using Kind = SessionStatus::Kind;

std::optional<std::string> non_empty(std::optional<std::map<std::string, std::string>> const& env,
                                     char const* name) {
  if (!env) return std::nullopt;
  auto it = env->find(name);
  if (it == env->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// A subject built from outside input may only be published on when it is one well-formed
// token list: no white space or control characters, no wildcards, no empty tokens.
bool publishable_subject(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos)
    return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F || c == '*' || c == '>') return false;
  return true;
}

std::string stream_message(std::string_view content, std::string_view event) {
  nlohmann::json msg = {{"content", content}, {"event", event}};
  return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A published chunk stays well below a NATS server's payload limit.
constexpr std::size_t kStreamPieceBytes = 128 * 1024;

bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// How much of `data` ends on a whole character.
std::size_t whole_chars(std::string_view data) {
  std::size_t lead = data.size();
  while (lead > 0 && data.size() - lead < 4 && continues(data[lead - 1])) --lead;
  if (lead == 0) return data.size();
  unsigned char const c = static_cast<unsigned char>(data[lead - 1]);
  std::size_t const need = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return lead - 1 + need <= data.size() ? data.size() : lead - 1;
}

// Where a piece of at most `limit` bytes of `data` ends: after its last line feed, else on a
// character boundary.
std::size_t piece_end(std::string_view data, std::size_t limit) {
  if (data.size() <= limit) return data.size();
  auto const lf = data.substr(0, limit).rfind('\n');
  if (lf != std::string_view::npos) return lf + 1;
  std::size_t end = limit;
  while (end > 0 && continues(data[end])) --end;
  return end;
}

// Streams the command's output from its output file, so that every byte goes out once, in order,
// however far the output has run ahead of the in-memory window.
class OutputStreamer {
 public:
  OutputStreamer(SessionManager& manager, std::shared_ptr<StreamPublisher> publisher, std::string subject,
                 std::filesystem::path file)
      : manager_(manager), publisher_(std::move(publisher)), subject_(std::move(subject)), file_(std::move(file)) {}

  // Everything the snapshot says the output holds beyond what went out. Between polls a line
  // still being written waits for its end; at the end everything goes.
  boost::asio::awaitable<void> push(StatusSnapshot const& snap, bool final) {
    std::uint64_t const from = snap.output_start + streamed_;
    if (snap.output_end <= from) co_return;
    std::uint64_t const want = snap.output_end - from;
    // The reader writes the file before it updates the buffer, so the file already holds it.
    std::string data = co_await read(from, want);
    std::string_view view(data);
    view = view.substr(0, whole_chars(view));
    if (!final) {
      auto const lf = view.rfind('\n');
      if (lf != std::string_view::npos) view = view.substr(0, lf + 1);
    }
    while (!view.empty()) {
      std::size_t const end = piece_end(view, kStreamPieceBytes);
      if (end == 0) break;
      std::string chunk = stream_message(view.substr(0, end), "chunk");
      (void)co_await publisher_->publish(subject_, std::move(chunk));
      spdlog::debug("[CMD_TRACE]   [STREAM] 推送增量: {} bytes", end);
      streamed_ += end;
      view.remove_prefix(end);
    }
  }

 private:
  boost::asio::awaitable<std::string> read(std::uint64_t from, std::uint64_t want) {
    auto job = [file = file_, from, want]() -> std::string {
      std::ifstream in(file, std::ios::binary);
      if (!in) return {};
      in.seekg(static_cast<std::streamoff>(from));
      std::string out(static_cast<std::size_t>(want), '\0');
      in.read(out.data(), static_cast<std::streamsize>(want));
      out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
      return out;
    };
    std::string got = co_await manager_.runtime().blocking().run(std::move(job));
    co_return got;
  }

  SessionManager& manager_;
  std::shared_ptr<StreamPublisher> publisher_;
  std::string subject_;
  std::filesystem::path file_;
  std::uint64_t streamed_ = 0;
};

}  // namespace

boost::asio::awaitable<SessionResult<CommandResult>> SessionManager::execute_command(RunRequest req) {
  auto const started = clock().steady_now();
  auto since_start = [this, started] { return common::format_elapsed(clock().steady_now() - started); };
  std::string const command = req.command;
  std::string const session_id = boost::uuids::to_string(boost::uuids::random_generator()());
  auto const output_file = output_file_path(session_id).value();
  std::optional<std::string> const work_folder =
      req.cwd ? req.cwd
              : (req.sandbox_dir ? std::optional<std::string>(req.sandbox_dir->string()) : std::nullopt);
  auto const wait_limit = timing().command_wait;
  spdlog::info("[CMD_TRACE]   [1/3] 创建PTY会话: session={}, cmd=\"{}\", cwd={}, timeout={}s, stream={}",
               session_id, command, common::debug_value(work_folder),
               std::chrono::duration_cast<std::chrono::seconds>(wait_limit).count(),
               req.stream_subject.has_value());

  std::optional<StartSlot> slot = co_await reserve_start();
  if (!slot) {
    spdlog::warn("[CMD_TRACE]   [1/3] 会话数已达上限 {}，拒绝新命令", options_.max_sessions);
    co_return SessionError::internal(fmt::format(
        "同时存在的终端会话已达上限 {} 个，请先用 ht_send_input(special_key=C-c) 结束不再需要的会话", options_.max_sessions));
  }

  std::error_code ec;
  if (!std::filesystem::exists(output_file.parent_path(), ec)) {
    if (auto made = common::create_private_dirs(output_file.parent_path()); !made)
      co_return SessionError::internal("创建输出目录失败: " + made.error().message);
  }

  std::map<std::string, std::string> session_env = req.env.value_or(std::map<std::string, std::string>{});
  session_env["NORVEL_HT_CMD_ID"] = session_id;

  // Finished sessions' old files go now and then, and whenever the total needs the room.
  if (outputs_->sweep_due(timing().output_sweep_gap))
    runtime().blocking().post("sweep_output_files", runtime::detail::UniqueJob([outputs = outputs_, c = &clock()] {
      (void)outputs->sweep(c->system_now());
    }));
  PtySessionConfig config{command,     output_file, work_folder, req.sandbox_dir,
                          req.flow_id, std::move(session_env), 200, 50, outputs_->open_session(output_file)};
  SessionStartContext start_ctx{&runtime(), &clock(), timing(), &neighbours(), options_.shell};
  // A start forks and waits for its shell, a sandboxed one for its whole set-up (some 100 ms, a
  // few tries at worst): off the runtime's few workers, which every call and ping shares.
  auto start_job = [&config, &start_ctx] { return start_pty_session(config, start_ctx); };
  Result<PtySession> started_session = co_await runtime().blocking().run(std::move(start_job));
  if (!started_session) co_return SessionError::internal("创建PTY会话失败: " + started_session.error().message);
  CommandSender commands = std::move(started_session->commands);
  auto kill_handle = std::move(started_session->kill_handle);
  std::shared_ptr<PromptBell> const prompt_bell = std::move(started_session->prompt_bell);
  spdlog::info("[CMD_TRACE]   [2/3] PTY会话已创建, 等待命令完成..., 累计耗时={}", since_start());

  auto notified = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto const flow_session_id = non_empty(req.env, "NORVEL_SESSION_ID");
  auto const user_id = non_empty(req.env, "NORVEL_USER_ID");
  auto const token = non_empty(req.env, "NORVEL_AUTH_TOKEN");
  std::optional<std::string> api_base = neighbours().api_base_url();
  if (api_base && api_base->empty()) api_base.reset();
  std::optional<WatchContext> watch;
  if (flow_session_id && user_id && token && api_base)
    watch = WatchContext{*flow_session_id, *user_id, *token, *api_base, command, started};

  SessionEntry entry{output_file, watch, flow_session_id, commands, notified, std::move(kill_handle)};
  co_await insert(session_id, std::move(entry), std::move(*slot));

  std::shared_ptr<StreamPublisher> publisher;
  if (req.stream_subject && publishable_subject(*req.stream_subject))
    publisher = neighbours().active_nats_client();
  std::string const subject = req.stream_subject.value_or("");
  std::optional<OutputStreamer> streamer;
  if (publisher) streamer.emplace(*this, publisher, subject, output_file);

  SessionStatus last = SessionStatus::running();
  bool timed_out = false;
  // Every poll asks for a snapshot, which carries the status: the one that sees the end is also
  // the reply's, so the reply follows the shell's prompt without another round trip.
  std::optional<StatusSnapshot> snapshot;
  auto const loop_start = clock().steady_now();
  auto last_push = clock().steady_now();
  for (;;) {
    if (clock().steady_now() - loop_start >= wait_limit) {
      timed_out = true;
      spdlog::info("[CMD_TRACE]   [2/3] ⚠ 超时! 保留会话供后续交互");
      break;
    }
    // The shell's return to its prompt cuts the pause short: the poll only bounds how late the
    // other outcomes are seen.
    if (prompt_bell)
      co_await prompt_bell->wait_within(clock(), timing().command_poll);
    else
      co_await clock().sleep_for(timing().command_poll);
    // A prompt that ended the command brings its snapshot; otherwise the actor is asked.
    // (No co_await inside a conditional expression: g++ 12 mishandles the temporaries of one.)
    SnapshotAnswer answer;
    if (prompt_bell) answer.snapshot = prompt_bell->take_ended();
    if (!answer.snapshot) answer = co_await ask_snapshot(commands);
    if (!answer.snapshot && !answer.silent) {
      last = SessionStatus::exited();
      break;
    }
    if (answer.silent) {
      spdlog::debug("[CMD_TRACE]   [2/3] GetStatus 响应超时，Actor 可能在初始化中，继续等待...");
      continue;
    }
    SessionStatus const& status = answer.snapshot->status;
    if (status.kind == Kind::WaitingInput) {
      last = status;
      timed_out = true;
      snapshot = std::move(answer.snapshot);
      break;
    }
    if (status.ended()) {
      last = status;
      snapshot = std::move(answer.snapshot);
      break;
    }
    if (streamer && clock().steady_now() - last_push >= timing().stream_interval) {
      co_await streamer->push(*answer.snapshot, false);
      last_push = clock().steady_now();
    }
  }

  if (!snapshot) snapshot = co_await request_snapshot(commands);
  if (streamer && snapshot) co_await streamer->push(*snapshot, true);
  bool const still_running = timed_out;
  if (last.kind == Kind::WaitingInput) notified->store(snapshot ? snapshot->generation : 0);

  CommandResult result;
  result.session_id = session_id;
  result.timed_out = timed_out;
  bool kept = false;
  if (still_running) kept = co_await contains(session_id);
  if (kept) {
    result.exit_code = -1;
    if (watch) {
      register_watch(shared_from_this(), session_id, *watch, notified);
      result.watchdog_registered = true;
      spdlog::info("[CMD_TRACE]   [WATCHDOG] 已注册后台监护: session={}", session_id);
    } else {
      spdlog::info("[CMD_TRACE]   [WATCHDOG] 缺 flow 会话/鉴权/网关，降级为纯轮询（不唤醒）: session={}",
                   session_id);
    }
  } else {
    std::optional<SessionEntry> removed = co_await remove(session_id);
    // The last owner of a session's tree kills what is left of it and waits for its keeper;
    // the reply does not wait for that.
    if (removed && removed->kill_handle) {
      auto release = [tree = std::move(removed->kill_handle)]() mutable { tree.reset(); };
      runtime().blocking().post("session_release", runtime::detail::UniqueJob(std::move(release)));
    }
    remember_final_status(session_id, last);
    PtyCommand shutdown = ShutdownCommand{};
    (void)co_await commands.send(std::move(shutdown));
    result.exit_code = last.reported_exit_code();
  }
  result.status = last.display();

  // The reply shows the snapshot's last lines; only when it has none are they read from the end
  // of the file, which is never read whole.
  TailResult tail;
  std::optional<std::uint64_t> file_lines;
  if (snapshot && snapshot->lines > 0) {
    tail = truncate_output_tail(snapshot->output, kOutputTailChars);
    // The reader counted what it wrote; only a file it could not write wholly is counted again.
    file_lines = snapshot->file_lines;
    if (!file_lines) file_lines = co_await output_file_lines(output_file);
  } else {
    co_await clock().sleep_for(snapshot ? timing().file_pause_without_lines : timing().file_pause_without_snapshot);
    std::optional<TailResult> from_file = co_await output_file_tail(output_file, kOutputTailChars);
    if (from_file) {
      tail = std::move(*from_file);
      file_lines = tail.total_lines;
    }
  }
  result.output = std::move(tail.text);
  result.output_truncated = tail.truncated;
  if (file_lines)
    result.lines = *file_lines;
  else
    result.lines = snapshot ? snapshot->lines : 0;
  result.output_cut_at = output_cut_at(snapshot ? &*snapshot : nullptr, output_file);
  std::string const note =
      truncation_note(result.output_truncated, result.lines) + OutputStore::cut_note(result.output_cut_at);
  result.elapsed_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock().steady_now() - started).count());

  if (publisher) {
    std::chrono::seconds const elapsed(result.elapsed_secs);
    std::string const reply =
        still_running ? append_ht_hint(session_id, result.status, elapsed, result.lines, result.output,
                                       note, result.watchdog_registered)
                      : format_finished_result(session_id, result.exit_code, elapsed, result.lines,
                                               result.output, note);
    std::string done = stream_message(reply, "done");
    (void)co_await publisher->publish(subject, std::move(done));
    spdlog::debug("[CMD_TRACE]   [STREAM] 推送 done 事件 (含 session_id={})", session_id);
  }
  spdlog::info("[CMD_TRACE]   [4/4] 完成: cmd=\"{}\", status={}, timed_out={}, lines={}, output_truncated={}, 总耗时={}",
               command, result.status, result.timed_out, result.lines, result.output_truncated,
               since_start());
  co_return result;
}

}  // namespace norvel::terminal
