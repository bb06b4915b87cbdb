// Groups the files of a walk into batches for the search pool and hands the results back one
// file at a time, in the order the files were added.
#pragma once

#include "builtin_tools/file_tools/detail/search_pool.hpp"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <future>
#include <vector>

namespace norvel::tools::detail {

class BatchQueue {
 public:
  struct Ticket {
    std::size_t batch;
    std::size_t slot;
  };

  explicit BatchQueue(SearchPool& pool, std::size_t batch_size = 16) : pool_(pool), batch_size_(batch_size) {}

  Ticket add(std::string file);

  // Tickets must be taken in the order they were given out. Waits for the file's batch, sending
  // it off first when it is still being filled.
  FileMatches take(Ticket ticket);

 private:
  struct Batch {
    std::vector<std::string> files;
    std::future<std::vector<FileMatches>> future;
    std::vector<FileMatches> results;
    bool sent = false;
    bool received = false;
  };
  void send(Batch& batch);

  SearchPool& pool_;
  std::size_t const batch_size_;
  std::deque<Batch> batches_;  // batches_[0] has the number `first_`
  std::size_t first_ = 0;
};

}  // namespace norvel::tools::detail
