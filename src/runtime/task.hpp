// Spawning coroutines on the runtime and the handles that abort, await or join them.
//
// Compiler caution for every coroutine in the program: g++ 12 destroys a class temporary made by
// brace initialisation or a capturing lambda inside a co_await expression twice, e.g.
//   co_await rt.blocking().run([s] { ... });      // double free
//   co_await send(Request{id, text});             // double free
// Name such a value in a local first (`auto job = [s] { ... }; co_await run(std::move(job));`).
// Temporaries returned by a function call (std::string, fmt::format, as_tuple(...)) are not affected.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/detail/task_state.hpp"
#include "runtime/join_error.hpp"
#include "runtime/runtime.hpp"

namespace norvel::runtime {

// Dropping a handle detaches the task: it runs on, and a failure is still logged.
template <class T = void>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // Cancels the task at its next wait (or at once if it is waiting now). Thread-safe; no effect
  // on a finished task.
  void abort() const {
    if (state_) state_->abort();
  }
  bool is_finished() const { return state_ && state_->finished(); }

  // Awaits the end of the task. The first join()/wait() takes the value; later ones get a
  // failed JoinError. Cancelling the awaiting coroutine does not touch the task.
  boost::asio::awaitable<JoinResult<T>> join() {
    if (!state_) co_return JoinError{JoinError::Kind::failed, "empty task handle"};
    co_await finished();
    co_return take();
  }

  // Awaits the end of the task and takes nothing: a wait raced against a timer may lose though the
  // task has ended, and its value is then still there for join().
  boost::asio::awaitable<void> finished() {
    if (state_) co_await state_->async_wait_finished(boost::asio::use_awaitable);
  }

  // Blocks the calling thread until the task ends. Throws std::logic_error on a runtime worker
  // thread, where blocking could starve the task it waits for.
  JoinResult<T> wait() {
    if (!state_) return JoinError{JoinError::Kind::failed, "empty task handle"};
    if (Runtime::on_worker_thread())
      throw std::logic_error("TaskHandle::wait called on a runtime worker thread");
    state_->wait_finished();
    return take();
  }

 private:
  template <class U>
  friend TaskHandle<U> spawn(Runtime&, Runtime::Strand, std::string, boost::asio::awaitable<U>);
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

  JoinResult<T> take() {
    if (auto error = state_->take_error()) return *error;
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return state_->take_value();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

template <class T>
boost::asio::awaitable<void> run_and_store(std::shared_ptr<TaskState<T>> state,
                                           boost::asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    state->store({});
  } else {
    state->store(co_await std::move(work));
  }
}

// Starts `work` on `strand` with a state that records its end; failures are logged when
// `log_failure` is set.
template <class T>
std::shared_ptr<TaskState<T>> start_task(Runtime& rt, Runtime::Strand strand, std::string name,
                                         boost::asio::awaitable<T> work, bool log_failure) {
  auto state = std::make_shared<TaskState<T>>(rt, strand, std::move(name), log_failure);
  if (!state->register_with_runtime()) {
    state->complete_unrun("the runtime is shut down");
    return state;
  }
  boost::asio::co_spawn(
      strand, run_and_store(state, std::move(work)),
      boost::asio::bind_cancellation_slot(
          state->slot(), boost::asio::bind_executor(strand, [state](std::exception_ptr failure) {
            state->complete(failure);
          })));
  return state;
}

}  // namespace detail

// Runs `work` as a task on its own strand of `rt`. `name` appears in the log when it fails.
template <class T>
TaskHandle<T> spawn(Runtime& rt, Runtime::Strand strand, std::string name,
                    boost::asio::awaitable<T> work) {
  return TaskHandle<T>(detail::start_task(rt, std::move(strand), std::move(name), std::move(work),
                                          true));
}

template <class T>
TaskHandle<T> spawn(Runtime& rt, std::string name, boost::asio::awaitable<T> work) {
  return spawn(rt, rt.make_strand(), std::move(name), std::move(work));
}

}  // namespace norvel::runtime
