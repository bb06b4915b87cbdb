/*
 * Keeps the outcome of one task and passes it to whoever waits for it. complete and complete_unrun
 * describe the ending as an exception and a JoinError, and both go through finish, which stores
 * them, wakes blocked threads, runs the queued joiners and unregisters the task. abort only
 * requests cancellation; it records no outcome itself.
 */
#include "runtime/detail/task_state.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

namespace norvel::runtime {

void throw_exception_from_error(JoinError const& e, boost::source_location const&) {
  throw std::runtime_error(e.message);
}

namespace detail {

TaskStateBase::TaskStateBase(Runtime& rt, Runtime::Strand strand, std::string name, bool log_failure)
    : runtime_(&rt), strand_(std::move(strand)), name_(std::move(name)), log_failure_(log_failure) {}

TaskStateBase::~TaskStateBase() = default;

// Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
// object.
bool TaskStateBase::register_with_runtime() { return runtime_->register_task(shared_from_this()); }

void TaskStateBase::abort() {
  // Set before the signal is sent, so that complete can recognise the resulting operation_aborted
  // as a requested abort.
  abort_requested_ = true;
  // A finished task has nothing to cancel, and after shutdown its strand may be gone.
  if (finished()) return;
  // The signal is emitted on the task's strand. The task may end before this handler runs, hence
  // the second check; `self` keeps the state alive until then.
  boost::asio::post(strand_, [self = shared_from_this()] {
    if (!self->finished()) self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskStateBase::finished() const {
  auto l = lock();
  return finished_;
}

void TaskStateBase::complete(std::exception_ptr failure) {
  std::optional<JoinError> error;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (boost::system::system_error const& e) {
      // Without a requested abort the same code counts as a failure, for example when the task's
      // own code cancelled a timer it was waiting on.
      if (e.code() == boost::asio::error::operation_aborted && abort_requested_)
        error = JoinError{JoinError::Kind::aborted, "task aborted"};
      else
        error = JoinError{JoinError::Kind::failed, e.what()};
    } catch (std::exception const& e) {
      error = JoinError{JoinError::Kind::failed, e.what()};
    } catch (...) {
      error = JoinError{JoinError::Kind::failed, "unknown exception"};
    }
    if (log_failure_) {
      if (error->aborted())
        spdlog::debug("[Runtime] task {} aborted", name_);
      else
        spdlog::error("[Runtime] task {} failed: {}", name_, error->message);
    }
  }
  finish(failure, std::move(error));
}

void TaskStateBase::complete_unrun(std::string const& why) {
  if (log_failure_) spdlog::warn("[Runtime] task {} did not run to its end: {}", name_, why);
  auto failure = std::make_exception_ptr(
      boost::system::system_error(boost::asio::error::operation_aborted, why));
  finish(failure, JoinError{JoinError::Kind::aborted, why});
}

void TaskStateBase::finish(std::exception_ptr failure, std::optional<JoinError> error) {
  WaitQueue::Completions joiners;
  {
    auto l = lock();
    // The first ending wins; a later call changes neither the stored outcome nor the joiners.
    if (finished_) return;
    finished_ = true;
    failure_ = failure;
    error_ = std::move(error);
    joiners = joiners_.take_all();
  }
  finished_cv_.notify_all();
  // Run after the lock is released, since a joiner may call finished() or take_error(), which lock
  // again.
  WaitQueue::run_all(std::move(joiners));
  runtime_->unregister_task(*this);
}

void TaskStateBase::wait_finished() {
  auto l = lock();
  finished_cv_.wait(l, [&] { return finished_; });
}

std::optional<JoinError> TaskStateBase::take_error() {
  auto l = lock();
  // The outcome is handed out once: the first call gets the stored error, or nothing after a
  // success, and a second call gets this failure.
  if (taken_) return JoinError{JoinError::Kind::failed, "task result already taken"};
  taken_ = true;
  return error_;
}

std::exception_ptr TaskStateBase::failure() const {
  auto l = lock();
  return failure_;
}

}  // namespace detail
}  // namespace norvel::runtime
