#include "runtime/async_mutex.hpp"

#include <mutex>

namespace norvel::runtime {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await queue_.async_wait(
      [this] {
        if (locked_) return false;
        locked_ = true;
        return true;
      },
      0, boost::asio::use_awaitable);
  // No suspension point between being handed the lock and owning it through the guard.
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(queue_.mutex());
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard lock(queue_.mutex());
  return queue_.size();
}

void AsyncMutex::unlock() {
  std::unique_lock lock(queue_.mutex());
  auto next = queue_.take_front();
  // With a waiter the lock passes to it directly and stays held.
  if (!next) locked_ = false;
  lock.unlock();
  if (next) std::move(*next).run();
}

}  // namespace norvel::runtime
