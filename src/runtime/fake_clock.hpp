// A clock for tests: time stands still until the test moves it, and sleepers wake as it passes.
#pragma once

#include <chrono>
#include <condition_variable>

#include "runtime/clock.hpp"
#include "runtime/detail/wait_queue.hpp"

namespace norvel::runtime {

// advance() moves both clocks and releases every sleeper whose deadline has been reached,
// earliest first. Sleepers resume on their own executors, possibly after advance() returns (and
// in no fixed order across strands); a test that needs their effect waits for it on a condition.
class FakeClock final : public Clock {
 public:
  // The wall clock starts at 2025-01-01T00:00:00Z unless told otherwise.
  explicit FakeClock(SystemTime system_start = SystemTime(std::chrono::seconds(1735689600)));

  SteadyTime steady_now() const override;
  SystemTime system_now() const override;
  boost::asio::awaitable<void> sleep_until(SteadyTime deadline) override;

  void advance(Duration d);

  // Coroutines currently sleeping on this clock.
  std::size_t sleepers() const;
  // Blocks the calling (test) thread until at least `n` coroutines sleep, or `real_timeout` of
  // real time has passed; returns whether the count was reached.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) const;

 private:
  detail::WaitQueue queue_;
  mutable std::condition_variable changed_;
  Duration elapsed_{};  // guarded by queue_.mutex()
  SystemTime system_start_;
};

}  // namespace norvel::runtime
