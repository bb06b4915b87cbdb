// The few file-system steps the extractions take, with the system's error texts.
#pragma once

#include "common/result.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

namespace norvel::zip::detail {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// The folder and its missing parents.
Result<void> make_dirs(std::filesystem::path const& folder);
// Creates the file or truncates it.
Result<FileHandle> create_file(std::filesystem::path const& file);
Result<void> write_all(std::FILE* file, std::string_view bytes);
// Flushes and closes; a failure here is a failed write.
Result<void> close_file(FileHandle file);

}  // namespace norvel::zip::detail
