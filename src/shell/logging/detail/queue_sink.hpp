// The spdlog sink of the program's log: formats on the calling thread, queues for the worker.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "shell/logging/detail/non_blocking_writer.hpp"

namespace norvel::logging::detail {

class QueueSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::chrono::seconds kFlushLimit{2};

  explicit QueueSink(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(spdlog::details::log_msg const& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    writer_->push(msg.time, std::string(line.data(), line.size()));
  }
  // Asked for before an end that skips the destructors (a fatal exit), so the lines up to it
  // are on the disk; a sink stuck for longer than that gives up rather than hold the end.
  void flush_() override { (void)writer_->flush(kFlushLimit); }

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
};

}  // namespace norvel::logging::detail
