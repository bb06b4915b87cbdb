// A bounded queue of finished lines and the one worker thread that hands them to a sink in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "shell/logging/detail/line_sink.hpp"

namespace norvel::logging::detail {

class NonBlockingWriter {
 public:
  NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity);
  ~NonBlockingWriter();
  NonBlockingWriter(NonBlockingWriter const&) = delete;
  NonBlockingWriter& operator=(NonBlockingWriter const&) = delete;

  // Never waits for the sink: when `capacity` lines are already queued the new line is dropped
  // and false returned. Lines pushed after stop() are dropped too.
  bool push(std::chrono::system_clock::time_point when, std::string line);

  // Lets the worker write what is queued, then ends it. Idempotent.
  void stop();

 private:
  using Entry = std::pair<std::chrono::system_clock::time_point, std::string>;
  void run();

  std::unique_ptr<LineSink> sink_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace norvel::logging::detail
