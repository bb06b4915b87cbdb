#include "shell/logging/detail/queue_sink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

namespace norvel::logging::detail {

QueueSink::Bounds QueueSink::unbounded() {
  Bounds b;
  b.max_message_bytes = std::numeric_limits<std::size_t>::max();
  b.repeats.burst = std::numeric_limits<std::size_t>::max();
  b.repeats.budget_bytes = std::numeric_limits<std::size_t>::max();
  return b;
}

QueueSink::QueueSink(std::shared_ptr<NonBlockingWriter> writer, Bounds bounds)
    : writer_(std::move(writer)), bounds_(bounds), repeats_(bounds.repeats) {}

void QueueSink::attach_to_writer() {
  writer_->set_idle_tick(
      [weak = weak_from_this()] {
        auto self = weak.lock();
        return self && self->write_due_now();
      },
      bounds_.summary_check);
}

std::string_view QueueSink::cut_at(std::string_view message, std::size_t max_bytes) {
  if (message.size() <= max_bytes) return message;
  auto n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
  return message.substr(0, n);
}

void QueueSink::write_line(spdlog::details::log_msg const& msg, bool whole) {
  std::string_view const payload(msg.payload.data(), msg.payload.size());
  spdlog::memory_buf_t line;
  if (whole || payload.size() <= bounds_.max_message_bytes) {
    formatter_->format(msg, line);
  } else {
    auto const shortened = fmt::format("{}…(截断，共 {} 字节)", cut_at(payload, bounds_.max_message_bytes), payload.size());
    auto cut = msg;
    cut.payload = shortened;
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

bool QueueSink::write_due_now() {
  std::lock_guard lock(mutex_);
  write_due(now());
  return repeats_.pending();
}

void QueueSink::sink_it_(spdlog::details::log_msg const& msg) {
  auto const at = now();
  write_due(at);
  if (!repeats_.admit(msg.level, std::string_view(msg.payload.data(), msg.payload.size()), at,
                      std::min(msg.payload.size(), bounds_.max_message_bytes))) {
    writer_->expect_tick();
    return;
  }
  write_line(msg);
}

void QueueSink::flush_() {
  write_due(RepeatFilter::Clock::time_point::max());
  (void)writer_->flush(kFlushLimit);
}

}  // namespace norvel::logging::detail
