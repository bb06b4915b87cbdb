// Which terminal sessions a watch task looks after, so a kill or new input can stop the watch.
#pragma once

#include "runtime/task.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace norvel::terminal {

class WatchRegistry {
 public:
  // A new number that names one watch; given to the watch before it is inserted.
  std::uint64_t next_token();
  // Stores the watch; an older watch of the same session is aborted.
  void insert(std::string session_id, std::uint64_t token, runtime::TaskHandle<void> watch);
  // Aborts and forgets the session's watch (logged when there was one).
  void unregister_watch(std::string_view session_id);
  bool is_watched(std::string_view session_id) const;
  // Forgets the entry without aborting it: a watch leaving by itself. An entry that a newer
  // watch of the same session holds by now stays.
  void remove_watch_entry(std::string_view session_id, std::uint64_t token);

 private:
  mutable std::mutex mutex_;
  struct Entry {
    std::uint64_t token;
    runtime::TaskHandle<void> handle;
  };
  std::unordered_map<std::string, Entry> watches_;
  std::uint64_t last_token_ = 0;
};

}  // namespace norvel::terminal
