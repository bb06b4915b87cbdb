/*
 * Runs queued jobs on a set of threads that grows with demand and shrinks when idle, with the
 * shared state under one mutex. submit queues a job and may add a thread; worker_loop takes jobs
 * from the front and runs them unlocked. A thread cannot join itself, so one that ends leaves its
 * id in finished_ for a later submit to join.
 */
#include "runtime/blocking_pool.hpp"

#include <boost/core/demangle.hpp>
#include <spdlog/spdlog.h>

#include <system_error>

#include "platform/pipe_signals.hpp"
#include "platform/thread_name.hpp"
#include "runtime/runtime.hpp"

namespace norvel::runtime {

BlockingPool::BlockingPool(Runtime* owner, Options options)
    : owner_(owner), options_(std::move(options)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post(std::string what, detail::UniqueJob job) {
  // An exception that left the job would escape worker_loop and terminate the process, so the
  // wrapper catches everything.
  bool taken = submit(detail::UniqueJob([what, job = std::move(job)]() mutable {
    try {
      job();
    } catch (std::exception const& e) {
      spdlog::error("[Runtime] blocking job {} failed: {}", what, e.what());
    } catch (...) {
      spdlog::error("[Runtime] blocking job {} failed: unknown exception", what);
    }
  }), what);
  if (!taken) spdlog::warn("[Runtime] blocking job {} refused: the pool is shut down", what);
}

bool BlockingPool::submit(detail::UniqueJob job, std::string what, char const* type) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  join_finished(lock);
  jobs_.push_back(Queued{std::move(job), Label{std::move(what), type}});
  // Compares with the queue length, because a thread already notified still counts as idle until
  // it gets the lock. With two idle threads, a third queued job gives 3 > 2 and starts a thread; a
  // first one gives 1 > 2 and only wakes one.
  if (jobs_.size() > idle_ && threads_.size() < options_.max_threads) {
    try {
      threads_.emplace_back([this] { worker_loop(); });
    } catch (std::system_error const& e) {
      spdlog::error("[Runtime] cannot start a blocking thread: {}", e.what());
      // With no thread at all nothing would take the job, so it is withdrawn and refused. It is
      // still the last entry, as the lock has been held since it was queued.
      if (threads_.empty()) {
        jobs_.pop_back();
        return false;
      }
      // The threads there are will get to the job.
    }
  }
  wake_.notify_one();
  return true;
}

void BlockingPool::worker_loop() {
  platform::set_current_thread_name(options_.thread_name);
  // Created from whichever thread submitted first, an event-loop one among them; jobs here run
  // other libraries' code, which may start programs with the mask it finds.
  platform::release_pipe_signal_on_this_thread();
  detail::enter_runtime_thread(owner_, false);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      detail::UniqueJob job = std::move(jobs_.front().job);
      // A list iterator stays valid while other threads add and remove their own entries, so this
      // one can be erased after the job without a search.
      auto const running = running_.insert(running_.end(), std::move(jobs_.front().label));
      jobs_.pop_front();
      lock.unlock();
      job();
      job = detail::UniqueJob();  // release what the job holds before parking again
      lock.lock();
      running_.erase(running);
      continue;
    }
    // Looked at only when the queue is empty, so jobs queued before shutdown still run.
    if (stopping_) break;
    ++idle_;
    // False only if the queue is still empty and no stop was requested when the time is up; a job
    // arriving at the last moment is taken.
    bool woken = wake_.wait_for(lock, options_.keep_alive,
                                [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  finished_.push_back(std::this_thread::get_id());
}

// Expects the lock held and returns with it held, but releases it while joining, so state read
// before the call may have changed afterwards.
void BlockingPool::join_finished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::list<std::thread> done;
  for (auto id : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        // After the splice the iterator belongs to `done`, so the inner loop has to end here.
        done.splice(done.end(), threads_, it);
        break;
      }
    }
  }
  finished_.clear();
  // The finished threads only have to leave their last lock; joining them needs no lock.
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

std::vector<std::string> BlockingPool::running_jobs() const {
  std::vector<Label> labels;
  {
    std::lock_guard lock(mutex_);
    labels.assign(running_.begin(), running_.end());
  }
  // Demangling allocates and takes time, so it works on the copied labels after the lock is
  // released.
  std::vector<std::string> names;
  for (auto& l : labels) names.push_back(l.type != nullptr ? boost::core::demangle(l.type) : std::move(l.what));
  return names;
}

std::size_t BlockingPool::live_threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size() - finished_.size();
}

void BlockingPool::shutdown() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken out under the lock but joined without it: a worker needs the mutex to leave its wait
    // and end, so joining with it held would deadlock.
    all.swap(threads_);
    finished_.clear();
  }
  wake_.notify_all();
  for (auto& t : all)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

}  // namespace norvel::runtime
