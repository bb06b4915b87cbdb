// Where an archive to unpack is read from: its bytes in memory, or a file on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct archive;

namespace norvel::extraction {

// Bytes are not copied: they must outlive every reader opened over them. A file is read from
// disk on every pass and must stay unchanged meanwhile.
class ArchiveInput {
 public:
  ArchiveInput(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}
  ArchiveInput(std::string const& bytes) : ArchiveInput(std::string_view(bytes)) {}
  explicit ArchiveInput(std::filesystem::path file);

  bool in_file() const { return !file_.empty(); }
  std::string_view bytes() const { return bytes_; }
  std::filesystem::path const& file() const { return file_; }
  // The archive's own size; 0 for a file that cannot be examined (its opening then fails).
  std::uint64_t size() const { return size_; }

  // Opens the libarchive reader over the input (a file can be sought, so a zip's central
  // directory is read as it is in memory). libarchive's status code.
  int open(::archive* reader) const;

 private:
  std::string_view bytes_;
  std::filesystem::path file_;
  std::uint64_t size_ = 0;
};

}  // namespace norvel::extraction
