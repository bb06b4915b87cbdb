// A queue of finished lines, bounded in lines and in bytes, and the one worker thread that hands
// them to a sink in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/logging/detail/line_sink.hpp"

namespace norvel::logging::detail {

class NonBlockingWriter {
 public:
  // Once the worker has found lines it gathers the next ones for up to `linger` before it looks
  // again, so that a busy program's threads do not each wake it per line.
  static constexpr std::chrono::milliseconds kDefaultLinger{20};
  // Lines handed to the sink in one go; as many waiting wake the worker before its time.
  static constexpr std::size_t kBatch = 256;

  // Unbounded in bytes unless `byte_capacity` is given.
  NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity,
                    std::chrono::milliseconds linger = kDefaultLinger,
                    std::size_t byte_capacity = static_cast<std::size_t>(-1));
  ~NonBlockingWriter();
  NonBlockingWriter(NonBlockingWriter const&) = delete;
  NonBlockingWriter& operator=(NonBlockingWriter const&) = delete;

  // Never waits for the sink: when `capacity` lines, or lines of `byte_capacity` bytes, are
  // already queued the new line is dropped and false returned. Lines pushed after stop() are
  // dropped too.
  bool push(std::chrono::system_clock::time_point when, std::string line);

  // While the worker has nothing to write and `tick` was asked for (expect_tick), it calls
  // `tick` every `every` until `tick` answers that nothing more is to come. `tick` may push.
  void set_idle_tick(std::function<bool()> tick, std::chrono::milliseconds every);
  void expect_tick();

  // Waits until every line pushed before the call is in the sink, or `limit` has passed (false).
  // For an end that skips the destructors.
  bool flush(std::chrono::milliseconds limit);

  // Lets the worker write what is queued, then ends it. Idempotent.
  void stop();

 private:
  void run();

  std::unique_ptr<LineSink> sink_;
  std::size_t capacity_;
  std::size_t byte_capacity_;
  std::size_t bytes_ = 0;  // of the lines queued
  std::chrono::milliseconds linger_;
  std::function<bool()> tick_;
  std::chrono::milliseconds tick_every_{0};
  bool tick_expected_ = false;
  std::uint64_t tick_asked_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<LineSink::Line> queue_;
  std::uint64_t pushed_ = 0;
  std::uint64_t done_ = 0;  // lines the sink has been given
  int flushing_ = 0;
  bool idle_ = false;  // the worker waits without a deadline: only a push can wake it
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace norvel::logging::detail
