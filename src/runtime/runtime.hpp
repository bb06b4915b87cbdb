// The asynchronous runtime: one io_context run by a small pool of threads, plus its blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.hpp"

namespace norvel::runtime {

namespace detail {
class TaskStateBase;
}

// Async code is written as boost::asio::awaitable<T> and started with spawn() (task.hpp).
// Blocking work goes to blocking() so that it never holds one of the few runtime threads, and a
// synchronous body that must wait for async work uses block_on() (block_on.hpp) from there.
class Runtime {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  struct Options {
    std::size_t worker_threads = default_worker_threads();
    std::string worker_name = "norvel-rt";
    BlockingPool::Options blocking;
    // How long shutdown() lets aborted tasks unwind before it stops the loop regardless.
    std::chrono::milliseconds shutdown_grace{5'000};
  };

  static std::size_t default_worker_threads();

  // The io_context's concurrency hint. Handlers are short by rule (blocking work goes to the
  // blocking pool), so the thread that finds completions in the reactor runs them itself, and
  // work a handler posts stays on its thread. With asio's default every event also woke another
  // thread to take the reactor over: two sleeps and two wake-ups per message instead of one. The
  // other threads still take work posted from outside the loop (blocking-pool results, the UI).
  static constexpr int concurrency_hint = 1;

  Runtime();
  explicit Runtime(Options options);
  // Calls shutdown().
  ~Runtime();
  Runtime(Runtime const&) = delete;
  Runtime& operator=(Runtime const&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // A new strand: handlers on one strand never run concurrently.
  Strand make_strand() { return boost::asio::make_strand(io_); }
  BlockingPool& blocking() { return blocking_; }

  // Aborts every task started with spawn(), gives them shutdown_grace to finish, stops the loop
  // and joins the runtime threads, marks tasks that never finished as aborted, then shuts the
  // blocking pool down. Idempotent. Must not be called from a thread of this runtime. Objects
  // bound to context() (timers, sockets) must be gone or idle by then.
  void shutdown();
  bool accepting() const;
  // Names of the spawned tasks that have not finished.
  std::vector<std::string> unfinished_tasks() const;

  // The runtime whose worker or blocking-pool thread is calling, or null.
  static Runtime* current();
  // Whether the calling thread is a worker (an io_context thread) of any runtime.
  static bool on_worker_thread();

 private:
  friend class detail::TaskStateBase;

  // Tasks register so that shutdown() can abort them; false once the runtime stops accepting.
  bool register_task(std::shared_ptr<detail::TaskStateBase> const& task);
  void unregister_task(detail::TaskStateBase& task);
  void worker_main();

  Options options_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  BlockingPool blocking_;

  mutable std::mutex mutex_;
  std::condition_variable workers_idle_;
  std::size_t running_workers_ = 0;
  bool accepting_ = true;
  bool shut_down_ = false;
  std::list<std::weak_ptr<detail::TaskStateBase>> tasks_;
};

namespace detail {
// Marks the calling thread as belonging to `rt` (worker or blocking-pool thread).
void enter_runtime_thread(Runtime* rt, bool worker);
}  // namespace detail

}  // namespace norvel::runtime
