/*
 * Derives both clocks from one elapsed time and parks sleepers in a wait queue ordered by
 * deadline. Moving the time and taking the due sleepers off happen under the queue's mutex;
 * completing them comes after it is released.
 */
#include "runtime/fake_clock.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace norvel::runtime {

namespace {
// Steady time starts at a fixed, non-zero point so that "time_point{}" never looks current.
constexpr auto kSteadyStart = std::chrono::hours(1);
}  // namespace

FakeClock::FakeClock(SystemTime system_start) : system_start_(system_start) {}

Clock::SteadyTime FakeClock::steady_now() const {
  std::lock_guard lock(queue_.mutex());
  return SteadyTime(kSteadyStart) + elapsed_;
}

Clock::SystemTime FakeClock::system_now() const {
  std::lock_guard lock(queue_.mutex());
  return system_start_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

boost::asio::awaitable<void> FakeClock::sleep_until(SteadyTime deadline) {
  auto key = deadline.time_since_epoch().count();
  co_await queue_.async_wait(
      [&] {
        // Runs under the same mutex that advance() holds, so time cannot move past the deadline
        // between this test and parking.
        bool due = deadline <= SteadyTime(kSteadyStart) + elapsed_;
        if (!due) changed_.notify_all();  // parks right after this returns
        return due;
      },
      key, boost::asio::use_awaitable);
}

void FakeClock::advance(Duration d) {
  detail::WaitQueue::Completions due;
  {
    std::lock_guard lock(queue_.mutex());
    elapsed_ += d;
    // Keys are absolute steady times: after a first advance of 5 s, every deadline up to 1 h 5 s
    // is released.
    due = queue_.take_up_to_key((SteadyTime(kSteadyStart) + elapsed_).time_since_epoch().count());
  }
  detail::WaitQueue::run_all(std::move(due));
  changed_.notify_all();
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(queue_.mutex());
  return queue_.size();
}

bool FakeClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(queue_.mutex());
  return changed_.wait_for(lock, real_timeout, [&] { return queue_.size() >= n; });
}

}  // namespace norvel::runtime
