// A periodic timer on an injectable clock; ticks that fell behind fire back to back until caught up.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace norvel::runtime {

// Ticks are due at start, start + period, start + 2 * period, ... regardless of how long the
// work between ticks takes: when the loop falls behind, each overdue tick completes at once,
// so a stall of three periods is followed by three immediate ticks. One coroutine uses an
// Interval at a time; a cancelled tick() is not consumed.
class Interval {
 public:
  // The first tick is due at once.
  Interval(Clock& clock, Clock::Duration period);
  Interval(Clock& clock, Clock::SteadyTime first, Clock::Duration period);

  // Waits for the next due tick and returns the time it was due.
  boost::asio::awaitable<Clock::SteadyTime> tick();

  // The next tick is due one period from now.
  void reset();

  Clock::Duration period() const { return period_; }

 private:
  Clock* clock_;
  Clock::SteadyTime next_;
  Clock::Duration period_;
};

}  // namespace norvel::runtime
