// The shared state of one spawned task: its cancellation signal, its outcome and who waits for it.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "runtime/detail/wait_queue.hpp"
#include "runtime/join_error.hpp"
#include "runtime/runtime.hpp"

namespace norvel::runtime::detail {

class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  TaskStateBase(Runtime& rt, Runtime::Strand strand, std::string name, bool log_failure);
  virtual ~TaskStateBase();
  TaskStateBase(TaskStateBase const&) = delete;
  TaskStateBase& operator=(TaskStateBase const&) = delete;

  Runtime::Strand const& strand() const { return strand_; }
  std::string const& name() const { return name_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  // False when the runtime no longer takes tasks.
  bool register_with_runtime();

  // Thread-safe; the signal is emitted on the task's strand, at its next wait.
  void abort();
  bool finished() const;

  // The coroutine ended (on the strand): a null `failure` is success.
  void complete(std::exception_ptr failure);
  // Ends a task that never ran or never finished (runtime refused it or was shut down).
  void complete_unrun(std::string const& why);

  template <class Token>
  auto async_wait_finished(Token&& token) {
    return joiners_.async_wait([this] { return finished_; }, 0, std::forward<Token>(token));
  }
  void wait_finished();

  // How the task ended, for join(); the first caller takes the outcome.
  std::optional<JoinError> take_error();
  // The exception that ended the task, for block_on, which passes it on unchanged.
  std::exception_ptr failure() const;

  // Runtime bookkeeping, guarded by the runtime's mutex.
  std::list<std::weak_ptr<TaskStateBase>>::iterator registration;
  bool registered = false;

 protected:
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(joiners_.mutex()); }
  bool taken_ = false;  // guarded by lock()

 private:
  void finish(std::exception_ptr failure, std::optional<JoinError> error);

  Runtime* runtime_;
  Runtime::Strand strand_;
  std::string name_;
  bool log_failure_;
  std::atomic<bool> abort_requested_{false};
  boost::asio::cancellation_signal signal_;  // used on the strand only

  mutable WaitQueue joiners_;  // its mutex guards the fields below and taken_
  std::condition_variable finished_cv_;
  bool finished_ = false;
  std::exception_ptr failure_;
  std::optional<JoinError> error_;
};

template <class T>
class TaskState final : public TaskStateBase {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using TaskStateBase::TaskStateBase;

  void store(Stored v) {
    auto l = lock();
    value_.emplace(std::move(v));
  }
  // The value after a successful end; the caller has taken the outcome first.
  Stored take_value() {
    auto l = lock();
    return std::move(*value_);
  }

 private:
  std::optional<Stored> value_;
};

}  // namespace norvel::runtime::detail
