/*
 * Turns each spdlog message into one finished line and pushes it to the shared writer. A message
 * first lets overdue summaries out, then must pass the repeat filter, and only then is rewritten,
 * formatted and queued. The filter and the formatter are shared by the logging threads and the
 * writer's worker, so both paths work under the base sink's mutex.
 */
#include "shell/logging/detail/queue_sink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

namespace norvel::logging::detail {

QueueSink::Bounds QueueSink::unbounded() {
  Bounds b;
  b.max_message_bytes = std::numeric_limits<std::size_t>::max();
  // Raising the burst alone would not do: the byte budget shared by the kinds could still refuse a
  // line.
  b.repeats.burst = std::numeric_limits<std::size_t>::max();
  b.repeats.budget_bytes = std::numeric_limits<std::size_t>::max();
  return b;
}

QueueSink::QueueSink(std::shared_ptr<NonBlockingWriter> writer, Bounds bounds)
    : writer_(std::move(writer)), bounds_(bounds), repeats_(bounds.repeats) {}

// Needs a sink already owned by a shared_ptr, else weak_from_this() is empty and the tick ends at
// its first call. The capture is weak because the sink owns the writer and the writer holds the
// tick; a strong one would keep both alive for good.
void QueueSink::attach_to_writer() {
  writer_->set_idle_tick(
      [weak = weak_from_this()] {
        auto self = weak.lock();
        return self && self->write_due_now();
      },
      bounds_.summary_check);
}

namespace {

// Takes an unsigned char so that UTF-8 bytes from 0x80 up do not compare as negative and pass for
// controls.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

std::string escape_of(unsigned char c) {
  if (c == '\n') return "\\n";
  if (c == '\r') return "\\r";
  return fmt::format("\\x{:02x}", c);
}

}  // namespace

std::optional<std::string> QueueSink::as_one_line(std::string_view message, std::size_t max_bytes) {
  if (message.size() <= max_bytes &&
      std::none_of(message.begin(), message.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  std::string out;
  out.reserve(std::min(message.size(), max_bytes) + 64);
  std::size_t i = 0;
  for (; i < message.size(); ++i) {
    auto const c = static_cast<unsigned char>(message[i]);
    if (is_control(c)) {
      auto const e = escape_of(c);
      // The limit counts escaped bytes: with 8 of 10 used, "\x1b" needs 4 more, so the copy stops
      // before it rather than inside the escape.
      if (out.size() + e.size() > max_bytes) break;
      out += e;
    } else {
      if (out.size() + 1 > max_bytes) break;
      out += static_cast<char>(c);
    }
  }
  if (i == message.size()) return out;
  // A character cut in two goes whole; its bytes are the last ones copied.
  while (i > 0 && (static_cast<unsigned char>(message[i]) & 0xC0) == 0x80) {
    // For "abc€" and a limit of 4, the copy stops at i = 4 inside the three-byte sign; one step
    // back drops its first byte and leaves "abc".
    --i;
    out.pop_back();
  }
  return fmt::format("{}…(截断，共 {} 字节)", out, message.size());
}

void QueueSink::write_line(spdlog::details::log_msg const& msg, bool whole) {
  std::string_view const payload(msg.payload.data(), msg.payload.size());
  spdlog::memory_buf_t line;
  auto const rewritten = as_one_line(payload, whole ? std::numeric_limits<std::size_t>::max() : bounds_.max_message_bytes);
  if (!rewritten) {
    formatter_->format(msg, line);
  } else {
    auto cut = msg;
    // The payload is only a view, so `rewritten` has to live until format() returns.
    cut.payload = *rewritten;
    formatter_->format(cut, line);
  }
  writer_->push(msg.time, std::string(line.data(), line.size()));
}

void QueueSink::write_due(RepeatFilter::Clock::time_point now) {
  for (auto const& summary : repeats_.due(now)) {
    // A summary's own length is bounded by the kinds it names.
    spdlog::details::log_msg const msg(spdlog::source_loc{}, spdlog::string_view_t(), summary.level, summary.text);
    write_line(msg, true);
  }
}

// Takes the lock itself, so sink_it_ and flush_, which already hold it, must call write_due
// instead: the mutex is not recursive.
bool QueueSink::write_due_now() {
  std::lock_guard lock(mutex_);
  write_due(now());
  return repeats_.pending();
}

void QueueSink::sink_it_(spdlog::details::log_msg const& msg) {
  auto const at = now();
  // Comes before admit(), which would otherwise count this line into an interval that is already
  // over.
  write_due(at);
  if (!repeats_.admit(msg.level, std::string_view(msg.payload.data(), msg.payload.size()), at,
                      std::min(msg.payload.size(), bounds_.max_message_bytes))) {
    writer_->expect_tick();
    return;
  }
  write_line(msg);
}

void QueueSink::flush_() {
  // With the latest possible time every interval counts as over, so all open counts are written
  // and the kinds start afresh.
  write_due(RepeatFilter::Clock::time_point::max());
  (void)writer_->flush(kFlushLimit);
}

}  // namespace norvel::logging::detail
