// One request's way to its reply: filled once by whoever answers it (the reader, the expiry task,
// the end of the server's output) and taken by the request's wait.
//
// A channel resumes its receiver through the receiver's executor queue, and on the runtime's
// event loop the queue runs a look for I/O (a system call) before it. The reply's caller is what
// the server waits on, and a server that is kept waiting goes to sleep and has to be woken for the
// next request, which made the queue's round cost a small call far more than its own time. So a
// reply from the reader resumes its caller at once where the caller's executor allows it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace norvel::mcp::detail {

template <class Value>
class ReplySlot : public std::enable_shared_from_this<ReplySlot<Value>> {
 public:
  using Signature = void(boost::system::error_code, Value);

  // How a waiting caller is resumed: `here`, on this thread before fill() returns, where its
  // executor allows it, or `queued` behind what is queued already.
  enum class Resume { here, queued };

  explicit ReplySlot(boost::asio::any_io_executor fallback) : fallback_(std::move(fallback)) {}

  // Gives the reply; false when the slot was filled or closed before.
  bool fill(Value value, Resume how) {
    std::unique_lock lock(mutex_);
    if (state_ != State::open) return false;
    if (!waiter_) {
      value_.emplace(std::move(value));
      state_ = State::filled;
      return true;
    }
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    state_ = State::done;
    lock.unlock();
    complete(std::move(waiter), {}, std::move(value), how);
    return true;
  }

  // A caller waiting, or one that comes later, gets an error.
  void close() {
    std::unique_lock lock(mutex_);
    if (state_ != State::open) return;
    if (!waiter_) {
      state_ = State::closed;
      return;
    }
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    state_ = State::done;
    lock.unlock();
    complete(std::move(waiter), boost::asio::error::eof, Value{}, Resume::queued);
  }

  // Whether a caller waits now.
  bool waiting() {
    std::lock_guard lock(mutex_);
    return waiter_.has_value();
  }

  // One wait per slot. Completes with operation_aborted when the caller's wait is cancelled, and
  // eof once the slot is closed.
  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [self = this->shared_from_this()](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler, self->fallback_);
          Waiter waiter{boost::asio::any_completion_handler<Signature>(std::move(handler)),
                        boost::asio::prefer(boost::asio::any_io_executor(std::move(ex)),
                                            boost::asio::execution::outstanding_work.tracked)};
          // The erased handler's slot: wrapping the handler installs a state of its own in the
          // caller's slot, which the canceller must go through rather than replace.
          auto cancel = waiter.handler.get_cancellation_slot();
          self->start(std::move(waiter), cancel);
        },
        token);
  }

 private:
  enum class State { open, filled, closed, done };

  struct Waiter {
    boost::asio::any_completion_handler<Signature> handler;
    boost::asio::any_io_executor executor;  // tracks work until the handler has run
  };

  // Holds only a weak reference: it can outlive the wait in the caller's cancellation slot.
  struct Canceller {
    std::weak_ptr<ReplySlot> slot;
    void operator()(boost::asio::cancellation_type type) {
      using boost::asio::cancellation_type;
      if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
          cancellation_type::none)
        return;
      if (auto self = slot.lock()) self->cancel();
    }
  };

  template <class CancellationSlot>
  void start(Waiter waiter, CancellationSlot cancel) {
    std::unique_lock lock(mutex_);
    if (state_ == State::open) {
      if (cancel.is_connected()) cancel.template emplace<Canceller>(Canceller{this->weak_from_this()});
      waiter_.emplace(std::move(waiter));
      return;
    }
    // Never inside the initiating call: the caller's frame is not suspended yet.
    boost::system::error_code ec;
    Value value{};
    if (state_ == State::filled) {
      value = std::move(*value_);
      value_.reset();
    } else {
      ec = boost::asio::error::eof;
    }
    state_ = State::done;
    lock.unlock();
    complete(std::move(waiter), ec, std::move(value), Resume::queued);
  }

  void cancel() {
    std::unique_lock lock(mutex_);
    if (!waiter_) return;
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    state_ = State::done;
    lock.unlock();
    complete(std::move(waiter), boost::asio::error::operation_aborted, Value{}, Resume::queued);
  }

  static void complete(Waiter waiter, boost::system::error_code ec, Value value, Resume how) {
    namespace execution = boost::asio::execution;
    auto run = [handler = std::move(waiter.handler), ec, value = std::move(value)]() mutable {
      std::move(handler)(ec, std::move(value));
    };
    if (how == Resume::here) {
      // Queued all the same when the caller's strand runs elsewhere or its loop is another
      // thread's: it then runs there, beside whoever filled the slot.
      boost::asio::prefer(waiter.executor, execution::blocking.possibly).execute(std::move(run));
    } else {
      boost::asio::prefer(waiter.executor, execution::blocking.never, execution::relationship.continuation)
          .execute(std::move(run));
    }
  }

  boost::asio::any_io_executor fallback_;
  std::mutex mutex_;
  State state_ = State::open;
  std::optional<Value> value_;
  std::optional<Waiter> waiter_;
};

}  // namespace norvel::mcp::detail
