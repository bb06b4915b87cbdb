// The spdlog sink of the program's log: bounds each line and each kind of line, formats on the
// calling thread and queues for the worker.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/logging/detail/non_blocking_writer.hpp"
#include "shell/logging/detail/repeat_filter.hpp"

namespace norvel::logging::detail {

struct SinkBounds {
  // A message longer than this is cut, at a character, and says how long it was.
  std::size_t max_message_bytes = 4096;
  RepeatFilter::Settings repeats;
  // How often the writer's worker looks for summaries that fell due while nothing was logged.
  std::chrono::milliseconds summary_check{1000};
  // The clock of the intervals; empty: the steady clock.
  std::function<RepeatFilter::Clock::time_point()> now;
};

class QueueSink final : public spdlog::sinks::base_sink<std::mutex>,
                        public std::enable_shared_from_this<QueueSink> {
 public:
  static constexpr std::chrono::seconds kFlushLimit{2};

  using Bounds = SinkBounds;
  // Bounds that leave every line whole and every kind unlimited, for tests of the queue alone.
  static Bounds unbounded();

  explicit QueueSink(std::shared_ptr<NonBlockingWriter> writer, Bounds bounds = Bounds());

  // Lets the writer's worker write the summaries that fall due while nothing else is logged.
  void attach_to_writer();

  // The message as it is written: one line, its control characters (line feeds included) as
  // escapes ("\n", "\r", "\x1b", ...), and when that is longer than `max_bytes`, cut at a whole
  // character with a note of the message's length. Empty when the message needs neither.
  static std::optional<std::string> as_one_line(std::string_view message, std::size_t max_bytes);

 protected:
  void sink_it_(spdlog::details::log_msg const& msg) override;
  // Asked for before an end that skips the destructors (a fatal exit), so the lines up to it
  // are on the disk; a sink stuck for longer than that gives up rather than hold the end.
  void flush_() override;

 private:
  // A message over the line limit is cut unless it is to be written `whole`.
  void write_line(spdlog::details::log_msg const& msg, bool whole = false);
  // Writes the summaries due by `now`; the sink's lock is held.
  void write_due(RepeatFilter::Clock::time_point now);
  // From the worker: the summaries due now; whether more are still to come.
  bool write_due_now();
  RepeatFilter::Clock::time_point now() const { return bounds_.now ? bounds_.now() : RepeatFilter::Clock::now(); }

  std::shared_ptr<NonBlockingWriter> writer_;
  Bounds bounds_;
  RepeatFilter repeats_;
};

}  // namespace norvel::logging::detail
