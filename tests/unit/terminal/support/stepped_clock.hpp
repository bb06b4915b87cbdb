// A fake clock that also tells the test when a coroutine has started a sleep of a given length.
#pragma once

#include "runtime/fake_clock.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace norvel::test {

class SteppedClock final : public runtime::Clock {
 public:
  SteadyTime steady_now() const override { return fake_.steady_now(); }
  SystemTime system_now() const override { return fake_.system_now(); }

  boost::asio::awaitable<void> sleep_until(SteadyTime deadline) override {
    {
      std::lock_guard lock(mutex_);
      ++started_[deadline - fake_.steady_now()];
    }
    changed_.notify_all();
    co_await fake_.sleep_until(deadline);
  }

  void advance(Duration d) { fake_.advance(d); }

  // How many sleeps of exactly `length` have begun so far.
  std::size_t sleeps_started(Duration length) const {
    std::lock_guard lock(mutex_);
    auto it = started_.find(length);
    return it == started_.end() ? 0 : it->second;
  }
  bool wait_for_sleeps(Duration length, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      auto it = started_.find(length);
      return it != started_.end() && it->second >= count;
    });
  }

 private:
  runtime::FakeClock fake_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<Duration, std::size_t> started_;
};

}  // namespace norvel::test
