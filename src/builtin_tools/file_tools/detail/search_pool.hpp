// Worker threads that read and search candidate files while the walk goes on. Files travel in
// batches, one hand-over per batch rather than per file, and come back through futures so the
// caller can take the results in walk order.
#pragma once

#include "builtin_tools/file_tools/detail/content_search.hpp"
#include "builtin_tools/file_tools/detail/dir_listing.hpp"
#include "builtin_tools/file_tools/detail/file_io.hpp"
#include "builtin_tools/file_tools/detail/line_regex.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace norvel::tools::detail {

struct FileMatches {
  enum class Status { searched, skipped, timed_out };  // skipped: unreadable, too big, not UTF-8
  Status status = Status::skipped;
  std::size_t total = 0;
  std::vector<ShownLine> first;
};

struct FileSearchSettings {
  std::size_t max_file_bytes = 16 * 1024 * 1024;
  std::size_t keep = 0;
  // Set by the caller once every budget is spent: from then on a file only needs to say
  // whether it matches at all.
  std::atomic<bool> const* existence_only = nullptr;
  std::function<bool()> time_up;
  // Files are opened by paths with every link resolved, and a link met along one fails the
  // read (a walk limited to the call's folders).
  bool pinned = false;
};

// Reads and searches one file on the calling thread.
FileMatches search_file(std::string const& file, LineMatcher& matcher,
                        LineRegex const& regex, FileSearchSettings const& settings,
                        ReadBuffer& buffer);

class SearchPool {
 public:
  SearchPool(unsigned workers, LineRegex const& regex, FileSearchSettings const& settings);
  ~SearchPool();  // drops the files still queued and joins the workers
  SearchPool(SearchPool const&) = delete;
  SearchPool& operator=(SearchPool const&) = delete;

  std::future<std::vector<FileMatches>> submit(std::vector<std::string> files);

  // Lists a folder ahead of the walk; goes before every queued file so the walk never waits
  // behind the searches it feeds. A non-empty `pinned` lists it as list_pinned_directory does.
  std::future<Result<Listing>> list_ahead(std::string dir, std::string pinned, bool resolve_file_links);

 private:
  struct Task {
    std::vector<std::string> files;
    std::promise<std::vector<FileMatches>> result;
    std::string dir;  // set for a listing
    std::string pinned;
    bool resolve_file_links = false;
    std::promise<Result<Listing>> listing;
  };
  void push(Task task, bool front);
  void run();

  LineRegex const& regex_;
  FileSearchSettings const& settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  unsigned idle_ = 0;  // workers waiting; no wake-up call is needed while none is
  std::vector<std::thread> threads_;
};

}  // namespace norvel::tools::detail
