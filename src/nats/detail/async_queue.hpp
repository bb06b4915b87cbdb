// A queue that tasks on any thread push to without waiting and one or more tasks await.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

namespace norvel::nats::detail {

// Wakes one waiter; a notification given while nobody waits is kept for the next wait.
class Notify {
 public:
  Notify() = default;
  Notify(Notify const&) = delete;
  Notify& operator=(Notify const&) = delete;

  // Safe under any lock: the waiter is resumed as a continuation of the notifying handler, on
  // the notifier's thread once that handler returns, rather than by waking another thread.
  void notify() { wake(false); }
  // Resumes the waiter before returning when its executor may run it here (its strand is the one
  // running or is idle, or it has none): a message then reaches its consumer inside the reader's
  // own handler. A strand busy on another thread gets it queued, as with notify(). The caller
  // must hold no lock the waiter may take.
  void notify_now() { wake(true); }

  // Cancelling the awaiting task ends the wait with an exception, as every asio wait does.
  boost::asio::awaitable<void> wait() {
    auto ex = co_await boost::asio::this_coro::executor;
    // Named first: g++ 12 destroys a capturing lambda made inside a co_await expression twice.
    auto initiate = [this, ex](auto handler) { start_wait(ex, std::move(handler)); };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        std::move(initiate), boost::asio::use_awaitable);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    boost::asio::any_io_executor ex;
    Handler handler;
  };

  // Removes a cancelled wait that is still queued; one already woken goes on normally.
  struct Cancel {
    // The slot builds it from (self, id); clang 14 cannot build an aggregate from parentheses.
    Cancel(Notify* s, std::uint64_t i) : self(s), id(i) {}
    Notify* self;
    std::uint64_t id;
    void operator()(boost::asio::cancellation_type_t type) {
      using ct = boost::asio::cancellation_type;
      if ((type & (ct::terminal | ct::partial | ct::total)) == ct::none) return;
      std::optional<Waiter> cancelled;
      {
        std::lock_guard lock(self->mutex_);
        for (auto it = self->waiters_.begin(); it != self->waiters_.end(); ++it) {
          if (it->id != id) continue;
          cancelled.emplace(std::move(*it));
          self->waiters_.erase(it);
          break;
        }
      }
      if (cancelled) resume(std::move(*cancelled), boost::asio::error::operation_aborted, false);
    }
  };

  template <class H>
  void start_wait(boost::asio::any_io_executor ex, H raw) {
    // The type-erased handler takes over the waiter's cancellation slot and offers its own.
    Handler handler(std::move(raw));
    auto slot = handler.get_cancellation_slot();
    std::unique_lock lock(mutex_);
    if (pending_) {
      pending_ = false;
      lock.unlock();
      resume(Waiter{0, std::move(ex), std::move(handler)}, {}, false);
      return;
    }
    auto const id = ++next_id_;
    if (slot.is_connected()) slot.template emplace<Cancel>(this, id);
    waiters_.push_back(Waiter{id, std::move(ex), std::move(handler)});
  }

  void wake(bool now) {
    std::optional<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        pending_ = true;
        return;
      }
      woken.emplace(std::move(waiters_.front()));
      waiters_.pop_front();
    }
    resume(std::move(*woken), {}, now);
  }

  static void resume(Waiter w, boost::system::error_code ec, bool now) {
    namespace execution = boost::asio::execution;
    auto run = [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); };
    auto ex = boost::asio::prefer(w.ex, execution::relationship.continuation);
    if (now)
      boost::asio::dispatch(ex, std::move(run));
    else
      boost::asio::require(ex, execution::blocking.never).execute(std::move(run));
  }

  std::mutex mutex_;
  std::deque<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
  bool pending_ = false;
};

template <class T>
class AsyncQueue {
 public:
  enum class Push { ok, full, closed };

  // How much of the byte bound one item takes.
  using Weigh = std::function<std::size_t(T const&)>;

  explicit AsyncQueue(std::size_t capacity = std::numeric_limits<std::size_t>::max()) : capacity_(capacity) {}
  // Bounded in items and in bytes as `weigh` counts them. An item heavier than the whole byte
  // bound still gets in when the queue is empty, so that one large item cannot wedge it; one that
  // weighs nothing is held to the item bound alone.
  AsyncQueue(std::size_t capacity, std::size_t byte_capacity, Weigh weigh)
      : capacity_(capacity), byte_capacity_(byte_capacity), weigh_(std::move(weigh)) {}

  Push push(T value) { return put(std::move(value), false); }
  // As push(), and a consumer waiting on its own strand (or on none) takes the item before this
  // returns; see Notify::notify_now. Never call it with a lock held that the consumer may take.
  Push push_now(T value) { return put(std::move(value), true); }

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

  // True while the queue holds at most half of either bound: a consumer that fell behind has
  // caught up that far.
  bool at_most_half_full() const {
    std::lock_guard lock(mutex_);
    return items_.size() <= capacity_ / 2 && bytes_ <= byte_capacity_ / 2;
  }
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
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
  Push put(T value, bool now) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Push::closed;
      if (items_.size() >= capacity_) return Push::full;
      auto const weight = weigh_ ? weigh_(value) : 0;
      if (weight > 0 && !items_.empty() && (bytes_ >= byte_capacity_ || weight > byte_capacity_ - bytes_))
        return Push::full;
      bytes_ += weight;
      items_.push_back(std::move(value));
    }
    if (now)
      ready_.notify_now();
    else
      ready_.notify();
    return Push::ok;
  }

  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (weigh_) bytes_ -= std::min(bytes_, weigh_(*item));
    if (!items_.empty()) ready_.notify();
    return item;
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::size_t capacity_;
  std::size_t byte_capacity_ = std::numeric_limits<std::size_t>::max();
  std::size_t bytes_ = 0;
  Weigh weigh_;
  Notify ready_;
};

}  // namespace norvel::nats::detail
