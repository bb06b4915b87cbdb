/*
 * Waits on a steady_timer that lives in the awaiting coroutine's frame, and builds the shared
 * SystemClock on first use, which the language makes thread-safe.
 */
#include "runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvel::runtime {

boost::asio::awaitable<void> SystemClock::sleep_until(SteadyTime deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace norvel::runtime
