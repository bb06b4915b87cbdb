// Zip archives in memory: an archive to read entries from, and a writer that builds one.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct archive;

namespace norvel::zip {

// A downloaded archive, in memory or in a file, checked to be a zip archive. Entries are read
// afresh for every pass, in the order of the central directory.
class ZipArchive {
 public:
  // Fails with the archive reader's text when the bytes are no readable zip archive.
  static Result<ZipArchive> open(std::string bytes);
  // The same for an archive in a file, which is read from disk on every pass and must stay
  // unchanged while the archive is in use.
  static Result<ZipArchive> open_file(std::filesystem::path file);

  // Empty for an archive in a file.
  std::string_view bytes() const { return bytes_; }
  // Empty for an archive in memory.
  std::filesystem::path const& file() const { return file_; }
  // The archive's own size, in memory or on disk.
  std::uint64_t size() const { return size_; }

 private:
  ZipArchive(std::string bytes, std::filesystem::path file, std::uint64_t size)
      : bytes_(std::move(bytes)), file_(std::move(file)), size_(size) {}
  std::string bytes_;
  std::filesystem::path file_;
  std::uint64_t size_ = 0;
};

// Settings every entry of one written archive shares.
struct ZipEntryOptions {
  int deflate_level = 6;
  bool large_file = false;  // without it, an entry over 4 GiB - 1 fails to write
  std::chrono::system_clock::time_point modified;
};

// Builds a zip archive in a memory buffer.
class ZipWriter {
 public:
  // The compression settings hold for every entry.
  static Result<ZipWriter> start(ZipEntryOptions const& options);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Starts a file entry; its content follows with write().
  Result<void> begin_file(std::string const& name, std::uint64_t size, ZipEntryOptions const& options);
  Result<void> write(std::string_view bytes);
  // Writes the central directory and the end record and gives the archive's bytes.
  Result<std::string> finish();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace norvel::zip
