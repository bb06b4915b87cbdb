// Taking one of the manager's or a server's locks without a trip through the runtime's pool.
#pragma once

#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <variant>

namespace norvel::mcp::detail {

// The lock at once when it is free, as it nearly always is; otherwise the wait in turn. A wait,
// even one that is served at once, resumes the caller through the pool, which on a busy machine
// can be another thread that first has to be woken.
inline boost::asio::awaitable<runtime::AsyncMutex::Guard> take_lock(runtime::AsyncMutex& mutex) {
  if (auto now = mutex.try_lock()) co_return std::move(*now);
  co_return co_await mutex.lock();
}

// As take_lock, but nothing once `deadline` has passed without the lock: whoever waits behind a
// busy server waits no longer than its own limit.
inline boost::asio::awaitable<std::optional<runtime::AsyncMutex::Guard>> take_lock_until(
    runtime::AsyncMutex& mutex, runtime::Clock& clock, runtime::Clock::SteadyTime deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto now = mutex.try_lock()) co_return std::move(*now);
  if (clock.steady_now() >= deadline) co_return std::nullopt;
  auto outcome = co_await (mutex.lock() || clock.sleep_until(deadline));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

}  // namespace norvel::mcp::detail
