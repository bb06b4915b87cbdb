// One request's way to its reply: filled once by whoever answers it (the reader, the expiry task,
// the end of the server's output) and taken by the request's wait.
//
// A channel resumes its receiver through the receiver's executor queue, and on the runtime's
// event loop the queue runs a look for I/O (a system call) before it. The reply's caller is what
// the server waits on, and a server that is kept waiting goes to sleep and has to be woken for the
// next request, which made the queue's round cost a small call far more than its own time. So a
// reply from the reader resumes its caller at once where the caller's executor allows it.
#pragma once

#include "runtime/detail/wait_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>

namespace norvel::mcp::detail {

template <class Value>
class ReplySlot {
 public:
  // How a waiting caller is resumed: `here`, on this thread before fill() returns, where its
  // executor allows it, or `queued` behind what is queued already.
  enum class Resume { here, queued };

  // Gives the reply; false when the slot was filled or closed before.
  bool fill(Value value, Resume how) {
    runtime::detail::WaitQueue::Completions waiters;
    {
      std::lock_guard lock(waiters_.mutex());
      if (state_ != State::open) return false;
      value_.emplace(std::move(value));
      state_ = State::filled;
      waiters = waiters_.take_all();
    }
    for (auto& waiter : waiters) {
      if (how == Resume::here) std::move(waiter).run_here();
      else std::move(waiter).run();
    }
    return true;
  }

  // A caller waiting, or one that comes later, gets eof.
  void close() {
    runtime::detail::WaitQueue::Completions waiters;
    {
      std::lock_guard lock(waiters_.mutex());
      if (state_ != State::open) return;
      state_ = State::closed;
      waiters = waiters_.take_all();
    }
    runtime::detail::WaitQueue::run_all(std::move(waiters));
  }

  // Whether a caller waits now.
  bool waiting() const {
    std::lock_guard lock(waiters_.mutex());
    return waiters_.size() > 0;
  }

  // One wait per slot: the reply, or operation_aborted when the wait is cancelled (the slot then
  // takes no later reply), or eof once the slot is closed.
  boost::asio::awaitable<std::pair<boost::system::error_code, Value>> receive() {
    auto [ec] = co_await waiters_.async_wait([this] { return state_ != State::open; }, 0,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(waiters_.mutex());
    if (state_ == State::filled) {
      state_ = State::done;
      co_return std::pair{boost::system::error_code{}, std::move(*value_)};
    }
    if (state_ == State::open) state_ = State::done;
    co_return std::pair{ec ? ec : boost::system::error_code(boost::asio::error::eof), Value{}};
  }

 private:
  enum class State { open, filled, closed, done };

  mutable runtime::detail::WaitQueue waiters_;
  State state_ = State::open;  // under waiters_.mutex()
  std::optional<Value> value_;
};

}  // namespace norvel::mcp::detail
