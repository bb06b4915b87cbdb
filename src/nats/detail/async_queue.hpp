// A queue that tasks on any thread push to without waiting and one or more tasks await.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

namespace norvel::nats::detail {

// Wakes one waiter; a notification given while nobody waits is kept for the next wait.
class Notify {
 public:
  explicit Notify(boost::asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
  void notify() { ch_.try_send(boost::system::error_code()); }
  // Cancelling the awaiting task ends the wait with an exception, as every asio wait does.
  // The waiter is resumed as a continuation of the notifying handler: on the notifier's thread
  // once that handler returns, rather than by waking another thread of the pool.
  boost::asio::awaitable<void> wait() {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await ch_.async_receive(boost::asio::bind_executor(
        boost::asio::prefer(ex, boost::asio::execution::relationship.continuation), boost::asio::use_awaitable));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

template <class T>
class AsyncQueue {
 public:
  enum class Push { ok, full, closed };

  explicit AsyncQueue(boost::asio::any_io_executor ex,
                      std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : capacity_(capacity), ready_(std::move(ex)) {}

  Push push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Push::closed;
      if (items_.size() >= capacity_) return Push::full;
      items_.push_back(std::move(value));
    }
    ready_.notify();
    return Push::ok;
  }

  // Items already queued are still handed out after a close.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return take();
  }

  // The next item, or none once the queue is closed and empty. An item is never lost to a
  // cancelled wait: it stays queued.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (auto item = take()) co_return item;
        if (closed_) {
          ready_.notify();  // pass the wake-up on to any other waiter
          co_return std::nullopt;
        }
      }
      co_await ready_.wait();
    }
  }

 private:
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (!items_.empty()) ready_.notify();
    return item;
  }

  std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::size_t capacity_;
  Notify ready_;
};

}  // namespace norvel::nats::detail
