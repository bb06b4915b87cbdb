// Parked asynchronous waiters that their owner releases; each can be cancelled while it waits.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace norvel::runtime::detail {

// The owner (a mutex, a clock, a task) keeps its own state under mutex(); a waiter parks with
// async_wait() and stays parked until the owner takes it off with one of the take_* calls and
// completes it, or until its cancellation slot fires (then it completes with operation_aborted
// and leaves the queue). Waiters are ordered by key, equal keys in arrival order.
class WaitQueue {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // Carries a handler through lambdas and queues that might otherwise try to copy it.
  struct MovedHandler {
    explicit MovedHandler(Handler h) : handler(std::move(h)) {}
    MovedHandler(MovedHandler&&) noexcept = default;
    MovedHandler(MovedHandler const&) = delete;
    Handler handler;
  };

  // A waiter taken off the queue; run() it after releasing mutex().
  class Completion {
   public:
    Completion(Handler h, boost::asio::any_io_executor work, boost::system::error_code ec)
        : handler_(std::move(h)), work_(std::move(work)), ec_(ec) {}
    // any_completion_handler (Boost 1.81) looks copyable but recurses when copied, and its move
    // assignment copies; only move construction is safe, so that is all Completion offers.
    Completion(Completion&&) noexcept = default;
    Completion& operator=(Completion&&) = delete;
    Completion(Completion const&) = delete;
    Completion& operator=(Completion const&) = delete;
    void run() &&;
    // Runs the waiter on this thread before returning where its executor allows it (its loop runs
    // here and its strand is free), and queues it like run() otherwise.
    void run_here() &&;

   private:
    Handler handler_;
    boost::asio::any_io_executor work_;  // the waiter's executor, keeping its loop alive
    boost::system::error_code ec_;
  };
  using Completions = std::vector<Completion>;

  WaitQueue();
  ~WaitQueue();
  WaitQueue(WaitQueue const&) = delete;
  WaitQueue& operator=(WaitQueue const&) = delete;

  std::mutex& mutex() const;

  // `ready` runs under mutex(); when it returns true the waiter goes on at once without parking.
  // Completion is always posted to the waiter's executor, never run inside this call.
  template <class Ready, class Token>
  auto async_wait(Ready ready, std::int64_t key, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, Ready ready, std::int64_t key) {
          boost::asio::any_io_executor work =
              boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked);
          park(Handler(std::move(handler)), std::move(work), [&] { return ready(); }, key);
        },
        token, std::move(ready), key);
  }

  // These take waiters off the queue and must be called with mutex() held.
  std::optional<Completion> take_front();
  Completions take_up_to_key(std::int64_t key);
  Completions take_all(boost::system::error_code ec = {});
  std::size_t size() const;
  std::optional<std::int64_t> front_key() const;

  static void run_all(Completions&& completions);

 private:
  struct Node;
  struct Core;
  class CancelHandler;

  void park(Handler handler, boost::asio::any_io_executor work,
            std::function<bool()> const& ready, std::int64_t key);

  std::shared_ptr<Core> core_;
};

}  // namespace norvel::runtime::detail
