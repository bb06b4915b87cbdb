#include "runtime_manager/detail/archive_io.hpp"

#include "common/utf8.hpp"

namespace norvel::runtimes::detail {

std::string archive_error(archive* a) {
  char const* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

Result<ArchiveReader> open_zip_reader(extraction::ArchiveInput const& input) {
  ArchiveReader reader(archive_read_new());
  if (!reader) return fail("cannot allocate an archive reader");
  // Both zip readers: the seekable one reads the central directory, the streaming one also
  // takes an archive that holds nothing but its end record.
  archive_read_support_format_zip(reader.get());
  if (input.open(reader.get()) != ARCHIVE_OK) return fail(archive_error(reader.get()));
  return reader;
}

std::optional<std::string> entry_path_text(archive_entry* entry) {
  if (char const* utf8 = archive_entry_pathname_utf8(entry)) return common::lossy_utf8(utf8);
  if (char const* raw = archive_entry_pathname(entry)) return common::lossy_utf8(raw);
  return std::nullopt;
}

}  // namespace norvel::runtimes::detail
