// Appends for the file tools, with the system's error texts.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace norvel::tools::detail {

// An existing file opened for writing at its end: never created, never truncated.
class AppendFile {
 public:
  static Result<AppendFile> open(std::filesystem::path const& file);
  Result<void> write(std::string_view bytes);

 private:
  struct Close {
    void operator()(std::FILE* f) const;
  };
  explicit AppendFile(std::FILE* f) : file_(f) {}
  std::unique_ptr<std::FILE, Close> file_;
};

}  // namespace norvel::tools::detail
