#include "shell/logging/detail/non_blocking_writer.hpp"

#include <algorithm>
#include <vector>

#include "platform/thread_name.hpp"

namespace norvel::logging::detail {

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity,
                                     std::chrono::milliseconds linger, std::size_t byte_capacity)
    : sink_(std::move(sink)),
      capacity_(capacity),
      byte_capacity_(byte_capacity),
      linger_(linger),
      worker_([this] { run(); }) {}

NonBlockingWriter::~NonBlockingWriter() { stop(); }

bool NonBlockingWriter::push(std::chrono::system_clock::time_point when, std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_ || line.size() > byte_capacity_ - std::min(bytes_, byte_capacity_))
      return false;
    bytes_ += line.size();
    queue_.emplace_back(when, std::move(line));
    ++pushed_;
    // A lingering worker comes back by itself; waking it for every line would cost the logging
    // thread a system call per line.
    wake = idle_ ? queue_.size() == 1 : queue_.size() == kBatch;
  }
  if (wake) wake_.notify_one();
  return true;
}

bool NonBlockingWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::uint64_t const target = pushed_;
  if (done_ >= target) return true;
  ++flushing_;
  wake_.notify_one();
  bool const written = written_.wait_for(lock, limit, [&] { return done_ >= target; });
  --flushing_;
  return written;
}

void NonBlockingWriter::set_idle_tick(std::function<bool()> tick, std::chrono::milliseconds every) {
  std::lock_guard lock(mutex_);
  tick_ = std::move(tick);
  tick_every_ = every;
}

void NonBlockingWriter::expect_tick() {
  std::lock_guard lock(mutex_);
  tick_expected_ = true;
  ++tick_asked_;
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
  std::vector<LineSink::Line> batch;
  batch.reserve(kBatch);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      idle_ = true;
      if (tick_ && tick_expected_) {
        bool const woken = wake_.wait_for(lock, tick_every_, [&] { return stopping_ || !queue_.empty(); });
        if (!woken) {
          auto tick = tick_;
          auto const asked = tick_asked_;
          lock.unlock();
          bool const more = tick();
          lock.lock();
          // Asked for again meanwhile: the answer may predate that.
          if (!more && asked == tick_asked_) tick_expected_ = false;
        }
      } else {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      }
      idle_ = false;
      if (queue_.empty() && !stopping_) continue;
    }
    if (queue_.empty()) return;  // stopping, and everything is written
    // At most a batch in hand, so the queue's bound stays nearly all of what waits for the sink.
    auto const n = std::min(queue_.size(), kBatch);
    for (std::size_t i = 0; i < n; ++i) bytes_ -= queue_[i].second.size();
    std::move(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n), std::back_inserter(batch));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    lock.unlock();
    sink_->write_lines(batch);
    batch.clear();
    lock.lock();
    done_ += n;
    if (flushing_ > 0) written_.notify_all();
    // A flush asked for with nothing queued is already answered: everything pushed is written.
    if (queue_.empty() && !stopping_)
      wake_.wait_for(lock, linger_, [&] {
        return stopping_ || queue_.size() >= kBatch || (flushing_ > 0 && !queue_.empty());
      });
  }
}

}  // namespace norvel::logging::detail
