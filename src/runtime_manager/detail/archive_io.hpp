// Reading archives with libarchive and writing their entries to disk without ever leaving the
// target folder.
#pragma once

#include "common/result.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::runtimes::detail {

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ReaderDeleter>;
using ArchiveWriter = std::unique_ptr<archive, WriterDeleter>;

enum class ArchiveFormat { zip, tar_gz };

// A reader over an in-memory buffer (which must outlive it), or the reader's error text.
Result<ArchiveReader> open_memory_reader(std::string_view bytes, ArchiveFormat format);
// A gzip-compressed tar read from a file through a buffer of `block_size` bytes.
Result<ArchiveReader> open_file_reader(std::filesystem::path const& file, std::size_t block_size);

std::string archive_error(archive* a);

// The entry's stored name as UTF-8 (invalid sequences replaced), or nothing when it has none.
std::optional<std::string> entry_path_text(archive_entry* entry);

// Refuses a relative entry path that is absolute or has a ".." component.
bool is_safe_relative(std::string_view relative);

// Whether `target`, read as a symbolic link's target placed in `link_dir`, resolves inside
// `root` the way the kernel would resolve it (links on the way followed, ".." taken on real
// folders). Absolute targets are outside.
bool link_target_within(std::filesystem::path const& link_dir, std::string_view target,
                        std::filesystem::path const& root);

// Maps an archive-relative path (a hard link's source) to its destination, or nothing when the
// path would be skipped or is unsafe.
using DestinationOf = std::function<std::optional<std::filesystem::path>(std::string_view archive_path)>;

// A disk writer that never writes through ".." and keeps the archive's basic permissions.
ArchiveWriter make_disk_writer();

// Checks that writing `entry` at `dest` stays inside `root`: the destination itself (links on the
// way resolved), a symbolic link's target, a hard link's source. On success the entry's link
// source has been rewritten to its destination. The error names the entry.
Result<void> check_entry_stays_inside(archive_entry* entry, std::string_view entry_name,
                                      std::filesystem::path const& dest, std::filesystem::path const& root,
                                      DestinationOf const& destination_of);

struct UnpackFailure {
  enum class Stage { create, write } stage;
  std::string text;  // the writer's or the reader's text
};

// Writes the current entry of `reader` at `dest`: creating it, then its data.
std::optional<UnpackFailure> unpack_entry(archive* reader, archive* writer, archive_entry* entry,
                                          std::filesystem::path const& dest);

}  // namespace norvel::runtimes::detail
