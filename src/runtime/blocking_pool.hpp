// Threads for work that blocks (file trees, HTTP transfers, pipes, tool bodies), kept apart from the runtime's own threads.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "runtime/detail/unique_job.hpp"

namespace norvel::runtime {

class Runtime;

// Starts a thread whenever a job arrives and no thread is idle, up to max_threads; beyond that
// jobs queue in arrival order. A thread idle for keep_alive ends. A running job cannot be
// interrupted: cancelling a coroutine that awaits run() takes effect once the job has finished.
class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10'000};
    std::string thread_name = "norvel-blocking";
  };

  BlockingPool(Runtime* owner, Options options);
  ~BlockingPool();
  BlockingPool(BlockingPool const&) = delete;
  BlockingPool& operator=(BlockingPool const&) = delete;

  // Runs `job` on a pool thread and resumes the awaiting coroutine on its own executor with the
  // job's value; an exception thrown by the job is rethrown in the coroutine.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F job) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      co_await async_run(std::move(job), boost::asio::use_awaitable);
    } else {
      co_return std::move(*co_await async_run(std::move(job), boost::asio::use_awaitable));
    }
  }

  // Fire-and-forget; an exception escaping `job` is logged with `what` and swallowed.
  void post(std::string what, detail::UniqueJob job);

  std::size_t live_threads() const;

  // What the pool's threads are running now, by the name a job was posted with or, for run(),
  // the job's type: what an end that does not come tells about itself.
  std::vector<std::string> running_jobs() const;

  // Refuses new jobs, lets queued and running ones finish, then joins every thread. Idempotent.
  void shutdown();

 private:
  // One job and the handler waiting for it. Shared so that a refused job can still complete
  // its handler after the queue has dropped it.
  template <class F, class Handler, class Work>
  struct RunOp {
    using R = std::invoke_result_t<F&>;
    F job;
    Handler handler;
    Work work;

    void run() {
      std::exception_ptr error;
      if constexpr (std::is_void_v<R>) {
        try {
          job();
        } catch (...) {
          error = std::current_exception();
        }
        finish(error);
      } else {
        std::optional<R> value;
        try {
          value.emplace(job());
        } catch (...) {
          error = std::current_exception();
        }
        finish(error, std::move(value));
      }
    }
    template <class... V>
    void finish(std::exception_ptr error, V&&... value) {
      auto ex = work;
      boost::asio::post(ex, [h = std::move(handler), w = std::move(work), error,
                             ... value = std::forward<V>(value)]() mutable {
        std::move(h)(error, std::move(value)...);
      });
    }
    void refuse() {
      auto error = std::make_exception_ptr(std::runtime_error("the blocking pool is shut down"));
      if constexpr (std::is_void_v<R>)
        finish(error);
      else
        finish(error, std::optional<R>());
    }
  };

  template <class F>
  using RunSignature = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>,
                                          void(std::exception_ptr),
                                          void(std::exception_ptr,
                                               std::optional<std::invoke_result_t<F&>>)>;

  template <class F, class Token>
  auto async_run(F job, Token&& token) {
    return boost::asio::async_initiate<Token, RunSignature<F>>(
        [this](auto handler, F job) {
          auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
          using Op = RunOp<F, decltype(handler), decltype(work)>;
          auto op = std::make_shared<Op>(Op{std::move(job), std::move(handler), std::move(work)});
          if (!submit(detail::UniqueJob([op] { op->run(); }), {}, typeid(F).name())) op->refuse();
        },
        token, std::move(job));
  }

  // False when the pool no longer takes jobs.
  // `type`, a mangled type name, stands in for a missing `what` and is demangled only when asked.
  bool submit(detail::UniqueJob job, std::string what, char const* type = nullptr);
  void worker_loop();
  void join_finished(std::unique_lock<std::mutex>& lock);

  Runtime* owner_;
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  struct Label {
    std::string what;
    char const* type = nullptr;
  };
  struct Queued {
    detail::UniqueJob job;
    Label label;
  };
  std::deque<Queued> jobs_;
  std::list<Label> running_;  // one entry per job a thread has taken and not finished
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace norvel::runtime
