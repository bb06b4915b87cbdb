// An exclusive lock on a file that the kernel gives up when its holder ends, however it ends.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <optional>

namespace norvel::platform {

class FileLock {
 public:
  // Takes the lock on `file` (created private when missing, never through a link) without
  // waiting: none when another process holds it.
  static Result<std::optional<FileLock>> try_take(std::filesystem::path const& file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(FileLock const&) = delete;
  FileLock& operator=(FileLock const&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace norvel::platform
