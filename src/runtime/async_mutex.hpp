// A fair asynchronous mutex: coroutines wait without blocking a thread and are served in arrival order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

#include "runtime/detail/wait_queue.hpp"

namespace norvel::runtime {

// Unlocking hands the mutex straight to the longest waiter, so a newcomer never overtakes the
// queue. A waiter whose coroutine is cancelled (a task abort, the losing side of a time limit)
// leaves the queue with operation_aborted and never gets the lock. The mutex must outlive every
// guard and waiter.
class AsyncMutex {
 public:
  // Owns the lock until destroyed or unlock() is called. Movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(AsyncMutex const&) = delete;
  AsyncMutex& operator=(AsyncMutex const&) = delete;

  // Waits for the lock. Throws boost::system::system_error (operation_aborted) when the awaiting
  // coroutine is cancelled while it waits.
  boost::asio::awaitable<Guard> lock();

  // The lock at once, or nothing when it is held or others are waiting for it.
  std::optional<Guard> try_lock();

  // Waiting coroutines, for diagnostics and tests.
  std::size_t waiters() const;

 private:
  void unlock();

  detail::WaitQueue queue_;
  bool locked_ = false;  // guarded by queue_.mutex()
};

}  // namespace norvel::runtime
