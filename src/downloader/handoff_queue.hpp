// A queue that hands values from threads which may block (a transfer, an unpacking) to one coroutine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace norvel::downloader {

// Senders are copyable shares; the queue counts as closed once every share is gone, and the
// receiver then drains what is left before it sees the end. A bounded queue makes a sender wait
// while it is full. Once the receiver is gone, sends return false at once and never wait, so a
// producer can stop early.
template <class T>
class HandoffQueue {
  struct State {
    State(boost::asio::any_io_executor ex, std::size_t cap) : capacity(cap), bell(std::move(ex), 1) {}

    // The bell only says "look again"; one pending ring is enough, so a full bell drops the ring.
    void ring() { bell.try_send(boost::system::error_code{}); }

    std::mutex mutex;
    std::condition_variable room;
    std::deque<T> items;
    std::size_t capacity;  // 0: unbounded
    bool sending_closed = false;
    bool receiver_gone = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
  };

  // Owned by every copy of one Sender; its end is the end of sending.
  struct Share {
    explicit Share(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Share() {
      {
        std::lock_guard lock(state->mutex);
        state->sending_closed = true;
      }
      state->ring();
    }
    std::shared_ptr<State> state;
  };

 public:
  class Sender {
   public:
    Sender() = default;

    // Waits while a bounded queue is full. False when the receiver is gone (nothing is queued)
    // or this sender was reset.
    bool send(T value) const {
      if (!share_) return false;
      State& s = *share_->state;
      {
        std::unique_lock lock(s.mutex);
        s.room.wait(lock, [&] { return s.receiver_gone || s.capacity == 0 || s.items.size() < s.capacity; });
        if (s.receiver_gone) return false;
        s.items.push_back(std::move(value));
      }
      s.ring();
      return true;
    }

    bool receiver_gone() const {
      if (!share_) return true;
      std::lock_guard lock(share_->state->mutex);
      return share_->state->receiver_gone;
    }

    // Drops this copy's share.
    void reset() { share_.reset(); }

   private:
    friend class HandoffQueue;
    explicit Sender(std::shared_ptr<Share> share) : share_(std::move(share)) {}
    std::shared_ptr<Share> share_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(Receiver const&) = delete;
    Receiver& operator=(Receiver const&) = delete;
    ~Receiver() { leave(); }

    // The next value in sending order, or nothing once every sender is gone and the queue is
    // empty. Cancelling the awaiting coroutine leaves the wait with operation_aborted. A value
    // it had taken when cancelled is lost with it: a wait that races something else is
    // wait_for_more, and the value is taken with try_receive.
    boost::asio::awaitable<std::optional<T>> receive() {
      while (true) {
        if (auto got = try_receive()) co_return std::move(*got);
        co_await wait_for_more();
      }
    }

    // What receive would give now, without waiting: the next value, or the end (an empty value);
    // none while the queue is empty and senders remain.
    std::optional<std::optional<T>> try_receive() {
      std::lock_guard lock(state_->mutex);
      if (!state_->items.empty()) {
        std::optional<T> value(std::move(state_->items.front()));
        state_->items.pop_front();
        state_->room.notify_all();
        return value;
      }
      if (state_->sending_closed) return std::optional<T>{};
      return std::nullopt;
    }

    // Until something may have come. It takes nothing, so cancelling it loses nothing.
    boost::asio::awaitable<void> wait_for_more() {
      co_await state_->bell.async_receive(boost::asio::use_awaitable);
    }

   private:
    friend class HandoffQueue;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

    void leave() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->items.clear();
      }
      state_->room.notify_all();
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  // The receiver waits on `receiver_executor`. capacity 0 makes the queue unbounded.
  static std::pair<Sender, Receiver> make(boost::asio::any_io_executor receiver_executor,
                                          std::size_t capacity) {
    auto state = std::make_shared<State>(std::move(receiver_executor), capacity);
    return {Sender(std::make_shared<Share>(state)), Receiver(state)};
  }
};

}  // namespace norvel::downloader
