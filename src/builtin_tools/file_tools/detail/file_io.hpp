// Whole-file reads and appends for the file tools, with the system's error texts.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace norvel::tools::detail {

// A growable byte buffer that is not zero-filled, reused across the files one thread reads.
class ReadBuffer {
 public:
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  friend Result<bool> read_into(std::string const&, std::size_t, ReadBuffer&, bool);
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Reads the whole file into `buffer`. Gives false, with the buffer's content unspecified, when
// the file holds more than `max_bytes`; an error when it cannot be opened or read. `pinned`: the
// path has every link resolved and is opened without following one; anything but a regular file
// there fails at once.
Result<bool> read_into(std::string const& file, std::size_t max_bytes, ReadBuffer& buffer, bool pinned = false);

// The whole file as bytes; the error is the system's text ("Is a directory (os error 21)").
Result<std::string> read_whole_file(std::filesystem::path const& file);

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
