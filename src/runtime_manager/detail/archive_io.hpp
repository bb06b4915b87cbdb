// Reading runtime archives with libarchive: zip readers over memory or a file, entry names as text.
#pragma once

#include "common/result.hpp"
#include "extraction/archive_input.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::runtimes::detail {

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ReaderDeleter>;

enum class ArchiveFormat { zip, tar_gz };

// A zip reader over the input, or the reader's error text. Gzip-compressed tars are read through
// extraction::TarGzReader, which checks their trailers.
Result<ArchiveReader> open_zip_reader(extraction::ArchiveInput const& input);

std::string archive_error(archive* a);

// The entry's stored name as UTF-8 (invalid sequences replaced), or nothing when it has none.
std::optional<std::string> entry_path_text(archive_entry* entry);

}  // namespace norvel::runtimes::detail
