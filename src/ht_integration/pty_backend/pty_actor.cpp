#include "ht_integration/pty_backend/pty_actor.hpp"

#include "common/elapsed.hpp"
#include "ht_integration/detail/text_lines.hpp"
#include "ht_integration/pty_backend/shell_protocol.hpp"
#include "platform/known_folders.hpp"

#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include <system_error>
#include <vector>

namespace norvel::terminal {

namespace {

using SteadyTime = runtime::Clock::SteadyTime;

std::uint64_t whole_ms(runtime::Clock::Duration d) {
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool has_non_blank(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return true;
  return false;
}

StatusSnapshot take_snapshot(OutputBuffer& b, SessionStatus status, SteadyTime now) {
  StatusSnapshot s;
  s.status = std::move(status);
  s.output = tail_lines_within(b.clean, kSnapshotChars);
  s.lines = b.line_count;
  s.generation = b.waiting_generation;
  s.idle_ms = whole_ms(now - b.last_output);
  std::size_t const start = detail::next_boundary(b.clean, b.command_start);
  s.has_new_output = has_non_blank(std::string_view(b.clean).substr(start));
  s.output_start = b.command_output_start;
  s.output_end = b.total_bytes;
  s.file_lines = written_file_lines(b);
  s.file_cut_at = b.file_cut ? b.file_cap : 0;
  return s;
}

class Actor {
 public:
  Actor(CommandReceiver rx, std::unique_ptr<platform::ByteWriter> w,
        std::shared_ptr<SharedOutputBuffer> b, ActorContext c)
      : rx_(std::move(rx)), writer_(std::move(w)), buffer_(std::move(b)), ctx_(std::move(c)) {}

  boost::asio::awaitable<void> run(std::string command) {
    began_ = clock().steady_now();
    bool const ready = co_await wait_for_first_prompt();
    if (!ready) co_return;
    bool const sent = co_await send_command(command);
    if (!sent) co_return;
    co_await serve();
  }

 private:
  runtime::Clock& clock() { return *ctx_.clock; }
  TerminalTiming const& timing() const { return ctx_.timing; }

  boost::asio::awaitable<Result<void>> write(std::string bytes) {
    auto* w = writer_.get();
    // A local, not the parameter, goes into the capture: g++ 12 resolves a coroutine parameter
    // named in a lambda capture to the caller's object instead of the frame's copy.
    std::string data = std::move(bytes);
    auto job = [w, data = std::move(data)]() -> Result<void> {
      if (auto r = w->write_all(data); !r) return r;
      return w->flush();
    };
    Result<void> written = co_await ctx_.blocking->run(std::move(job));
    co_return written;
  }

  // The shell's end is no output of the command: neither the typed line nor what the shell
  // prints as it leaves is kept.
  boost::asio::awaitable<void> say_exit() {
    buffer_->ending.store(true);
    std::string exit_line = "exit\n";
    (void)co_await write(std::move(exit_line));
  }

  // False when the actor ends during the wait.
  boost::asio::awaitable<bool> wait_for_first_prompt() {
    for (;;) {
      SteadyTime const now = clock().steady_now();
      if (now - began_ > timing().first_prompt_limit) {
        spdlog::warn("[PTY_ACTOR] Timeout waiting for initial shell prompt, sending command anyway");
        co_return true;
      }
      {
        std::lock_guard lock(buffer_->mutex);
        auto const& b = buffer_->data;
        if (b.marks_seen > 0) {
          spdlog::debug("[PTY_ACTOR] Initial shell prompt detected after {}",
                        common::format_elapsed(now - began_));
          co_return true;
        }
      }
      if (auto message = rx_.try_receive()) {
        if (std::holds_alternative<ShutdownCommand>(*message)) {
          spdlog::debug("[PTY_ACTOR] Shutdown during init, exiting");
          co_await say_exit();
          co_return false;
        }
        if (auto* snap = std::get_if<GetSnapshotCommand>(&*message)) {
          std::lock_guard lock(buffer_->mutex);
          snap->reply.send(take_snapshot(buffer_->data, SessionStatus::running(), now));
        } else if (auto* status = std::get_if<GetStatusCommand>(&*message)) {
          status->reply.send(SessionStatus::running());
        }
        // Input before the shell is ready is dropped; its requester sees the reply close.
      }
      if (ctx_.first_prompt)
        co_await ctx_.first_prompt->wait_within(clock(), timing().first_prompt_poll);
      else
        co_await clock().sleep_for(timing().first_prompt_poll);
    }
  }

  boost::asio::awaitable<bool> send_command(std::string const& command) {
    {
      std::lock_guard lock(buffer_->mutex);
      auto& b = buffer_->data;
      b.trimmed_bytes += b.clean.size();
      b.clean.clear();
      b.line_count = 0;
      b.newline_count = 0;
      b.prompt.reset();
      b.prompt_stale = false;
      b.command_start = 0;
      b.command_output_start = b.total_bytes;
      // Counted from before the write: the shell may answer before the write call returns.
      b.marks_before_input = b.marks_seen;
      b.answer_mark.reset();
      b.hiding_typed = b.at_prompt;
    }
    Result<void> r = co_await write(typed_command(command));
    if (!r) {
      spdlog::warn("[PTY_ACTOR] Failed to send command: {}", r.error().message);
      co_return false;
    }
    spdlog::info("[PTY_ACTOR] Command sent: \"{}\"", command);
    std::lock_guard lock(buffer_->mutex);
    buffer_->data.command_sent = true;
    co_return true;
  }

  boost::asio::awaitable<WriteReply> type(std::string bytes) {
    // The reaction to the input can arrive before the write call returns, so the input's output
    // starts where the text ended before the write, and what already came is judged at once.
    std::uint64_t start;  // counted from the first byte the buffer ever held
    {
      std::lock_guard lock(buffer_->mutex);
      auto& b = buffer_->data;
      start = b.trimmed_bytes + b.clean.size();
      b.marks_before_input = b.marks_seen;
      b.answer_mark.reset();
      b.hiding_typed = b.at_prompt;
    }
    Result<void> r = co_await write(std::move(bytes));
    if (!r) co_return WriteReply{fmt::format("Write failed: {}", r.error().message)};
    std::lock_guard lock(buffer_->mutex);
    auto& b = buffer_->data;
    std::uint64_t const relative = start > b.trimmed_bytes ? start - b.trimmed_bytes : 0;
    b.command_start = static_cast<std::size_t>(std::min<std::uint64_t>(relative, b.clean.size()));
    b.prompt_stale = true;
    co_return WriteReply{};
  }

  // False when the actor is to end.
  bool on_timer() {
    std::lock_guard lock(buffer_->mutex);
    auto& b = buffer_->data;
    SteadyTime const now = clock().steady_now();
    if (b.command_sent && !b.completion_logged && b.marks_seen > b.marks_before_input && b.answer_mark &&
        !b.answer_mark->stopped &&
        now - b.last_output >= timing().completion_quiet) {
      b.completion_logged = true;
      spdlog::debug("[PTY_ACTOR] Command completed (shell prompt detected)");
    }
    if (b.closed) {
      spdlog::debug("[PTY_ACTOR] PTY closed, exiting actor loop");
      return false;
    }
    return true;
  }

  boost::asio::awaitable<void> serve() {
    for (;;) {
      SteadyTime const deadline = clock().steady_now() + timing().actor_tick;
      std::optional<PtyCommand> message;
      bool senders_gone = false;
      for (;;) {
        message = rx_.try_receive();
        if (message) break;
        if (rx_.senders_gone()) {
          senders_gone = true;
          break;
        }
        bool const woken = co_await rx_.wait_until(clock(), deadline);
        if (!woken) break;
      }
      if (!message && !senders_gone) {
        if (!on_timer()) co_return;
        continue;
      }
      if (senders_gone || std::holds_alternative<ShutdownCommand>(*message)) {
        spdlog::debug("[PTY_ACTOR] Shutting down");
        co_await say_exit();
        co_return;
      }
      if (auto* w = std::get_if<WriteCommand>(&*message)) {
        WriteReply reply = co_await type(std::move(w->data));
        w->reply.send(std::move(reply));
      } else if (auto* k = std::get_if<SendKeyCommand>(&*message)) {
        std::string bytes(special_key_bytes_of(k->key));
        WriteReply reply = co_await type(std::move(bytes));
        k->reply.send(std::move(reply));
      } else if (auto* snap = std::get_if<GetSnapshotCommand>(&*message)) {
        std::lock_guard lock(buffer_->mutex);
        SteadyTime const now = clock().steady_now();
        auto status = output_buffer_status(buffer_->data, now, timing().quiet_before_decision);
        snap->reply.send(take_snapshot(buffer_->data, std::move(status), now));
      } else if (auto* st = std::get_if<GetStatusCommand>(&*message)) {
        std::lock_guard lock(buffer_->mutex);
        st->reply.send(output_buffer_status(buffer_->data, clock().steady_now(),
                                            timing().quiet_before_decision));
      }
    }
  }

  CommandReceiver rx_;
  std::unique_ptr<platform::ByteWriter> writer_;
  std::shared_ptr<SharedOutputBuffer> buffer_;
  ActorContext ctx_;
  SteadyTime began_{};
};

}  // namespace

namespace {

// How what was typed ended, once the shell is back at its own prompt after it.
std::optional<ShellMark> shell_answer(OutputBuffer const& b) {
  if (b.command_sent && b.marks_seen > b.marks_before_input && b.answer_mark) return b.answer_mark;
  return std::nullopt;
}

}  // namespace

std::optional<StatusSnapshot> snapshot_if_ended(OutputBuffer& b, runtime::Clock::SteadyTime now) {
  auto const answer = shell_answer(b);
  if (b.closed || !answer || answer->stopped) return std::nullopt;
  return take_snapshot(b, SessionStatus::completed(answer->status), now);
}

SessionStatus output_buffer_status(OutputBuffer& b, runtime::Clock::SteadyTime now,
                                   runtime::Clock::Duration quiet) {
  SessionStatus result;
  if (b.closed) {
    result = SessionStatus::exited();
  } else if (auto const answer = shell_answer(b)) {
    // The shell is back at its own prompt. With a stopped job the command is only paused.
    result = answer->stopped ? SessionStatus::running() : SessionStatus::completed(answer->status);
  } else if (now - b.last_output < quiet || !current_prompt(b) || b.prompt->kind == PromptType::ShellPrompt) {
    // What merely looks like a shell prompt (a nested shell's, "45%") decides nothing.
    result = SessionStatus::running();
  } else {
    result = SessionStatus::waiting(*b.prompt);
    if (!b.waiting_reported) ++b.waiting_generation;
  }
  b.waiting_reported = result.kind == SessionStatus::Kind::WaitingInput;
  return result;
}

std::string tail_lines_within(std::string_view text, std::size_t max_chars) {
  // Lines are taken from the end, so the cost follows the tail, not the whole buffer; what is
  // kept is one stretch of the text (after the piece of the line before it), copied once.
  std::size_t used = 0;
  std::size_t const content_end = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
  std::size_t line_end = content_end;
  std::size_t kept_from = content_end;  // where the whole lines begin
  std::string piece;
  bool any_whole = false;
  while (!text.empty()) {
    std::size_t const lf = line_end == 0 ? std::string_view::npos : text.rfind('\n', line_end - 1);
    std::size_t const line_start = lf == std::string_view::npos ? 0 : lf + 1;
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (!line.empty() && line.back() == '\r' && line_end < text.size()) line.remove_suffix(1);
    std::size_t const room = max_chars - used;
    // Counting stops once the line is known not to fit.
    std::size_t n = 0;
    for (char c : line)
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++n > room) break;
    if (n <= room) {
      used += n;
      kept_from = line_start;
      any_whole = true;
      if (lf == std::string_view::npos) break;
      line_end = lf;
      continue;
    }
    if (room >= 4)
      piece = "..." + std::string(detail::last_chars(line, room - 3));
    else if (room >= 1)
      piece.assign(room, '.');
    break;
  }
  std::string out = std::move(piece);
  if (!any_whole) return out;
  if (!out.empty()) out += '\n';
  // The kept lines as they stand, a carriage return before each line feed left out.
  std::string_view rest = text.substr(kept_from, content_end - kept_from);
  if (content_end < text.size() && !rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  out.reserve(out.size() + rest.size());
  for (;;) {
    auto const cr_lf = rest.find("\r\n");
    if (cr_lf == std::string_view::npos) {
      out += rest;
      return out;
    }
    out += rest.substr(0, cr_lf);
    rest.remove_prefix(cr_lf + 1);
  }
}

std::filesystem::path temp_script_dir(std::optional<std::filesystem::path> const& config_dir) {
  std::filesystem::path const base = config_dir ? *config_dir : platform::temp_dir() / "norvel_desktop";
  return base / "tmp";
}

boost::asio::awaitable<void> pty_actor_loop(std::string command, CommandReceiver commands,
                                            std::unique_ptr<platform::ByteWriter> writer,
                                            std::shared_ptr<SharedOutputBuffer> buffer,
                                            ActorContext context) {
  Actor actor(std::move(commands), std::move(writer), std::move(buffer), std::move(context));
  co_await actor.run(std::move(command));
}

}  // namespace norvel::terminal
