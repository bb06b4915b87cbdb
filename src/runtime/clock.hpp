// The injectable source of time: reading both clocks and waiting on the steady one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace norvel::runtime {

// Code that reads the time or waits takes a Clock&, so a test can hand it a FakeClock and let a
// wait of 55 s pass in microseconds. Every wait is cancellable: a cancelled coroutine leaves its
// wait with boost::system::system_error (operation_aborted), as with any asio operation.
class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and intervals.
  virtual SteadyTime steady_now() const = 0;
  // Wall-clock time, for time stamps written to files and peers.
  virtual SystemTime system_now() const = 0;
  // Completes when steady_now() has reached `deadline`; at once (but still asynchronously) when
  // it already has.
  virtual boost::asio::awaitable<void> sleep_until(SteadyTime deadline) = 0;

  boost::asio::awaitable<void> sleep_for(Duration d) { return sleep_until(steady_now() + d); }
};

// The operating system's clocks; waits use an asio timer on the awaiting coroutine's executor.
class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  boost::asio::awaitable<void> sleep_until(SteadyTime deadline) override;
};

// The process-wide real clock, for production wiring.
Clock& system_clock();

}  // namespace norvel::runtime
