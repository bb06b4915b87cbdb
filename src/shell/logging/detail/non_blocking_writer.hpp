// A bounded queue of finished lines and the one worker thread that hands them to a sink in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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

  NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity,
                    std::chrono::milliseconds linger = kDefaultLinger);
  ~NonBlockingWriter();
  NonBlockingWriter(NonBlockingWriter const&) = delete;
  NonBlockingWriter& operator=(NonBlockingWriter const&) = delete;

  // Never waits for the sink: when `capacity` lines are already queued the new line is dropped
  // and false returned. Lines pushed after stop() are dropped too.
  bool push(std::chrono::system_clock::time_point when, std::string line);

  // Waits until every line pushed before the call is in the sink, or `limit` has passed (false).
  // For an end that skips the destructors.
  bool flush(std::chrono::milliseconds limit);

  // Lets the worker write what is queued, then ends it. Idempotent.
  void stop();

 private:
  void run();

  std::unique_ptr<LineSink> sink_;
  std::size_t capacity_;
  std::chrono::milliseconds linger_;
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
