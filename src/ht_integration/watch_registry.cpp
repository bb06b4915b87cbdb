/*
 * Holds at most one watch handle per session, with one mutex guarding the map and the token
 * counter. A watch gets its token first and is then inserted under it; later it is either aborted
 * from outside or removes its own entry.
 */
#include "ht_integration/watch_registry.hpp"

#include <spdlog/spdlog.h>

#include <optional>

namespace norvel::terminal {

std::uint64_t WatchRegistry::next_token() {
  std::lock_guard lock(mutex_);
  return ++last_token_;
}

void WatchRegistry::insert(std::string session_id, std::uint64_t token,
                           runtime::TaskHandle<void> watch) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = watches_.try_emplace(std::move(session_id), Entry{token, watch});
  if (!inserted) {
    it->second.handle.abort();
    it->second = Entry{token, std::move(watch)};
  }
}

void WatchRegistry::unregister_watch(std::string_view session_id) {
  std::optional<runtime::TaskHandle<void>> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(std::string(session_id));
    if (it == watches_.end()) return;
    removed = std::move(it->second.handle);
    watches_.erase(it);
  }
  // The handle was moved out under the lock so that the abort and the log run after the mutex is
  // released.
  removed->abort();
  spdlog::info("[WATCHDOG] 注销监控（强制清理）: session={}", session_id);
}

bool WatchRegistry::is_watched(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  return watches_.contains(std::string(session_id));
}

void WatchRegistry::remove_watch_entry(std::string_view session_id, std::uint64_t token) {
  std::lock_guard lock(mutex_);
  auto it = watches_.find(std::string(session_id));
  // If watch 3 was replaced by watch 4, a late call with token 3 finds token 4 and leaves the
  // newer entry alone.
  if (it != watches_.end() && it->second.token == token) watches_.erase(it);
}

}  // namespace norvel::terminal
