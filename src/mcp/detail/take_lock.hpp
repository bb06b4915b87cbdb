// Taking one of the manager's or a server's locks without a trip through the runtime's pool.
#pragma once

#include "runtime/async_mutex.hpp"

#include <boost/asio/awaitable.hpp>

namespace norvel::mcp::detail {

// The lock at once when it is free, as it nearly always is; otherwise the wait in turn. A wait,
// even one that is served at once, resumes the caller through the pool, which on a busy machine
// can be another thread that first has to be woken.
inline boost::asio::awaitable<runtime::AsyncMutex::Guard> take_lock(runtime::AsyncMutex& mutex) {
  if (auto now = mutex.try_lock()) co_return std::move(*now);
  co_return co_await mutex.lock();
}

}  // namespace norvel::mcp::detail
