/*
 * Computes each due time from the previous one instead of the clock, so a slow caller does not
 * shift the schedule.
 */
#include "runtime/interval.hpp"

#include <stdexcept>

namespace norvel::runtime {

Interval::Interval(Clock& clock, Clock::Duration period)
    : Interval(clock, clock.steady_now(), period) {}

Interval::Interval(Clock& clock, Clock::SteadyTime first, Clock::Duration period)
    : clock_(&clock), next_(first), period_(period) {
  if (period <= Clock::Duration::zero()) throw std::invalid_argument("Interval period must be positive");
}

boost::asio::awaitable<Clock::SteadyTime> Interval::tick() {
  Clock::SteadyTime due = next_;
  co_await clock_->sleep_until(due);
  // Reached only when the sleep succeeds; if it throws, next_ still names the same tick.
  next_ = due + period_;
  co_return due;
}

void Interval::reset() { next_ = clock_->steady_now() + period_; }

}  // namespace norvel::runtime
