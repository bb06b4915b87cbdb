#include "shell/logging/detail/non_blocking_writer.hpp"

#include "platform/thread_name.hpp"

namespace norvel::logging::detail {

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity), worker_([this] { run(); }) {}

NonBlockingWriter::~NonBlockingWriter() { stop(); }

bool NonBlockingWriter::push(std::chrono::system_clock::time_point when, std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.emplace_back(when, std::move(line));
  }
  wake_.notify_one();
  return true;
}

void NonBlockingWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void NonBlockingWriter::run() {
  platform::set_current_thread_name("norvel-log");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    // One line at a time, so the queue's bound is the whole of what waits for the sink.
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    sink_->write(entry.first, entry.second);
    lock.lock();
  }
}

}  // namespace norvel::logging::detail
