// A path a test may put in place of a system one (a helper program, a host file), read under a
// lock because the override and the starts that read it run on different threads.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

namespace norvel::platform {

class PathOverride {
 public:
  void set(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    forced_ = std::move(path);
  }
  std::filesystem::path value_or(std::filesystem::path fallback) const {
    std::lock_guard lock(mutex_);
    return forced_.value_or(std::move(fallback));
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> forced_;
};

}  // namespace norvel::platform
