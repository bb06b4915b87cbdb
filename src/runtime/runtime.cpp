/*
 * Runs one io_context on several worker threads and keeps weak references to registered tasks, so
 * that shutdown can reach them without owning them. Shutdown goes in stages: refuse new tasks,
 * abort live ones, drop the work guard, wait out the grace period, join the workers, complete the
 * leftover tasks and close the blocking pool last. Thread-local marks tell a thread which runtime
 * it belongs to.
 */
#include "runtime/runtime.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

#include "platform/pipe_signals.hpp"
#include "platform/thread_name.hpp"
#include "runtime/detail/task_state.hpp"

namespace norvel::runtime {

namespace {
thread_local Runtime* tls_runtime = nullptr;
thread_local bool tls_worker = false;

// The registered tasks still alive; the caller holds the runtime's mutex.
std::vector<std::shared_ptr<detail::TaskStateBase>> still_registered(
    std::list<std::weak_ptr<detail::TaskStateBase>> const& tasks) {
  // Strong references keep the tasks alive after the caller lets go of the mutex; expired entries
  // are skipped.
  std::vector<std::shared_ptr<detail::TaskStateBase>> live;
  for (auto const& weak : tasks)
    if (auto t = weak.lock()) live.push_back(std::move(t));
  return live;
}
}  // namespace

namespace detail {
void enter_runtime_thread(Runtime* rt, bool worker) {
  tls_runtime = rt;
  tls_worker = worker;
}
}  // namespace detail

std::size_t Runtime::default_worker_threads() {
  std::size_t hw = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown: 0 gives 2 workers, 3 gives 3
  // and 16 gives 4.
  return std::clamp<std::size_t>(hw, 2, 4);
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : options_(std::move(options)),
      io_(concurrency_hint),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(this, options_.blocking) {
  std::size_t n = std::max<std::size_t>(options_.worker_threads, 1);
  running_workers_ = n;
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { worker_main(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::worker_main() {
  platform::set_current_thread_name(options_.worker_name);
  // Pipe writes to servers and shells are made on these threads, a call's request each.
  platform::hold_pipe_signal_on_this_thread();
  detail::enter_runtime_thread(this, true);
  // An exception leaves the io_context usable, so the loop calls run() again; a normal return
  // means that no work is left or the loop was stopped.
  for (;;) {
    try {
      io_.run();
      break;
    } catch (std::exception const& e) {
      // A handler outside any task threw; the loop must go on for everyone else.
      spdlog::error("[Runtime] handler failed: {}", e.what());
    } catch (...) {
      spdlog::error("[Runtime] handler failed: unknown exception");
    }
  }
  std::lock_guard lock(mutex_);
  --running_workers_;
  workers_idle_.notify_all();
}

bool Runtime::accepting() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}

bool Runtime::register_task(std::shared_ptr<detail::TaskStateBase> const& task) {
  std::lock_guard lock(mutex_);
  if (!accepting_) return false;
  task->registration = tasks_.insert(tasks_.end(), task);
  task->registered = true;
  return true;
}

void Runtime::unregister_task(detail::TaskStateBase& task) {
  std::lock_guard lock(mutex_);
  // registration is a valid iterator only while this flag is set, so a refused task or a second
  // call must not reach erase().
  if (!task.registered) return;
  tasks_.erase(task.registration);
  task.registered = false;
}

void Runtime::shutdown() {
  // A worker calling this would wait for its own loop to end and then join itself.
  if (tls_runtime == this) throw std::logic_error("Runtime::shutdown called from its own thread");
  std::vector<std::shared_ptr<detail::TaskStateBase>> live;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    accepting_ = false;
    live = still_registered(tasks_);
  }
  for (auto& t : live) t->abort();
  // Without the guard, run() returns once no work is left, which lets the workers finish by
  // themselves.
  work_.reset();
  {
    std::unique_lock lock(mutex_);
    bool drained = workers_idle_.wait_for(lock, options_.shutdown_grace,
                                          [&] { return running_workers_ == 0; });
    if (!drained) {
      spdlog::warn("[Runtime] work still pending {} ms after shutdown began; stopping the loop",
                   options_.shutdown_grace.count());
      // Makes run() return without taking further handlers; the joins below still wait for
      // handlers already running.
      io_.stop();
    }
  }
  for (auto& w : workers_) w.join();
  workers_.clear();
  // Whatever never reached its end will not now: release those who wait for it.
  std::vector<std::shared_ptr<detail::TaskStateBase>> stuck;
  {
    std::lock_guard lock(mutex_);
    stuck = still_registered(tasks_);
  }
  for (auto& t : stuck) t->complete_unrun("the runtime was shut down");
  blocking_.shutdown();
}

std::vector<std::string> Runtime::unfinished_tasks() const {
  std::vector<std::shared_ptr<detail::TaskStateBase>> live;
  {
    std::lock_guard lock(mutex_);
    live = still_registered(tasks_);
  }
  std::vector<std::string> names;
  for (auto const& t : live)
    if (!t->finished()) names.push_back(t->name());
  return names;
}

Runtime* Runtime::current() { return tls_runtime; }

bool Runtime::on_worker_thread() { return tls_worker; }

}  // namespace norvel::runtime
