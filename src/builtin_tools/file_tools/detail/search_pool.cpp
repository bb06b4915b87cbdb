/*
 * Runs file batches and folder listings on worker threads fed from one mutex-guarded queue, with
 * the outcome handed back through futures. Batches join at the back and listings at the front; a
 * worker takes the front task, tells the two kinds apart by whether the task's folder is empty,
 * and fulfils the matching promise. The workers use the pattern and the settings by reference, so
 * both must outlive the pool.
 */
#include "builtin_tools/file_tools/detail/search_pool.hpp"

#include "builtin_tools/file_tools/detail/file_io.hpp"

namespace norvel::tools::detail {

FileMatches search_file(std::string const& file, LineMatcher& matcher,
                        LineRegex const& regex, FileSearchSettings const& settings,
                        ReadBuffer& buffer) {
  FileMatches out;
  auto fits = read_into(file, settings.max_file_bytes, buffer, settings.pinned);
  // A failed read or an oversized file leaves the default status, skipped.
  if (!fits || !*fits) return out;
  TextSearch how;
  how.existence_only = settings.existence_only != nullptr && settings.existence_only->load();
  how.keep = how.existence_only ? 0 : settings.keep;
  how.time_up = settings.time_up;
  TextMatches found = search_text(buffer.view(), matcher, regex, how);
  switch (found.status) {
    case TextMatches::Status::not_utf8:
      return out;
    case TextMatches::Status::timed_out:
      out.status = FileMatches::Status::timed_out;
      return out;
    case TextMatches::Status::searched:
      break;
  }
  out.status = FileMatches::Status::searched;
  out.total = found.total;
  out.first = std::move(found.first);
  return out;
}

SearchPool::SearchPool(unsigned workers, LineRegex const& regex, FileSearchSettings const& settings)
    : regex_(regex), settings_(settings) {
  // With no worker, queued futures would stay unfulfilled until the destructor ran.
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

SearchPool::~SearchPool() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken out under the lock, so no worker can start these; a batch already running is finished
    // before its thread joins.
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  for (auto& task : dropped) {
    // A waiting caller gets a value instead of a broken promise: one default entry, skipped, per
    // file of the batch.
    if (task.dir.empty())
      task.result.set_value(std::vector<FileMatches>(task.files.size()));
    else
      task.listing.set_value(fail("search ended"));
  }
}

void SearchPool::push(Task task, bool front) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (front)
      queue_.push_front(std::move(task));
    else
      queue_.push_back(std::move(task));
    // Read under the lock: a worker not counted here checks the queue before it sleeps, so leaving
    // out the wake-up loses no task.
    wake = idle_ > 0;
  }
  if (wake) wake_.notify_one();
}

std::future<std::vector<FileMatches>> SearchPool::submit(std::vector<std::string> files) {
  Task task;
  task.files = std::move(files);
  auto future = task.result.get_future();
  push(std::move(task), false);
  return future;
}

std::future<Result<Listing>> SearchPool::list_ahead(std::string dir, std::string pinned, bool resolve_file_links) {
  Task task;
  task.dir = std::move(dir);
  task.pinned = std::move(pinned);
  task.resolve_file_links = resolve_file_links;
  auto future = task.listing.get_future();
  push(std::move(task), true);
  return future;
}

void SearchPool::run() {
  LineMatcher matcher(regex_);
  ReadBuffer buffer;
  while (true) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      // Tested before the queue is, so leftover tasks stay there for the destructor to answer.
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!task.dir.empty()) {
      try {
        task.listing.set_value(task.pinned.empty()
                                   ? list_directory(task.dir, task.resolve_file_links)
                                   : list_pinned_directory(task.dir, task.pinned, task.resolve_file_links));
      } catch (...) {
        task.listing.set_exception(std::current_exception());
      }
      continue;
    }
    try {
      std::vector<FileMatches> results;
      results.reserve(task.files.size());
      for (auto const& file : task.files) results.push_back(search_file(file, matcher, regex_, settings_, buffer));
      task.result.set_value(std::move(results));
    } catch (...) {
      // An exception leaving the thread would end the process; this way the caller meets it in the
      // future.
      task.result.set_exception(std::current_exception());
    }
  }
}

}  // namespace norvel::tools::detail
