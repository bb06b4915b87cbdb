// A file opened for appending, created private to its owner when missing, whose handle child
// processes never inherit.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace norvel::platform {

class AppendFile {
 public:
  static Result<AppendFile> open(std::filesystem::path const& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(AppendFile const&) = delete;
  AppendFile& operator=(AppendFile const&) = delete;
  ~AppendFile();

  // Writes all of `bytes` at the end of the file (short writes and interruptions are retried).
  Result<void> write(std::string_view bytes);

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace norvel::platform
