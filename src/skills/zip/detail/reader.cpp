/*
 * Wraps libarchive's zip reading as a forward pass: a reader is opened, next() moves from header
 * to header, and the content of the entry just returned is read before the following call. Opening
 * already reads the first header and parks it in pending_, which next() hands out before it reads
 * further. read_header() keeps the shared state: the current entry, the count of bad headers in a
 * row, and broken_, which ends the pass.
 */
#include "skills/zip/detail/reader.hpp"

#include "extraction/placement.hpp"
#include "skills/zip/detail/utf8_names.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cerrno>

namespace norvel::zip::detail {

namespace {

Error archive_failure(archive* a) {
  char const* text = archive_error_string(a);
  return fail(text != nullptr ? std::string(text) : std::string("unknown archive error"));
}

}  // namespace

void Reader::Closer::operator()(archive* a) const { archive_read_free(a); }

Reader::~Reader() = default;

template <class OpenInput>
Result<Reader> Reader::open_with(OpenInput open_input) {
  // The UTF-8 locale has to cover the first header as well, since its name is decoded during
  // opening.
  ScopedUtf8Names names;
  archive* a = archive_read_new();
  if (a == nullptr) return fail("cannot allocate an archive reader");
  // From here the Reader owns the handle, so the early returns below free it.
  Reader reader(a);
  if (archive_read_support_format_zip(a) != ARCHIVE_OK) return archive_failure(a);
  if (open_input(a) != ARCHIVE_OK) return archive_failure(a);
  auto first = reader.read_header();
  // Only a broken archive fails the opening. A single bad first header stays in pending_ as an
  // error for next() to report, and an archive without entries opens normally and then yields
  // nothing.
  if (!first && reader.broken_) return first.error();
  reader.pending_ = std::move(first);
  return reader;
}

Result<Reader> Reader::open(std::string_view bytes) {
  return open_with([bytes](archive* a) { return archive_read_open_memory(a, bytes.data(), bytes.size()); });
}

Result<Reader> Reader::open(extraction::ArchiveInput const& input) {
  return open_with([&input](archive* a) { return input.open(a); });
}

Result<Reader> Reader::open(ZipArchive const& zip) {
  if (zip.file().empty()) return open(zip.bytes());
  // A regular file can be sought, so the central directory is read, as it is in memory.
  return open_with([&zip](archive* a) { return archive_read_open_filename(a, zip.file().c_str(), kFileBlockBytes); });
}

Result<std::optional<EntryHeader>> Reader::read_header() {
  // Clearing the entry first means that read_all() after a failed or final header reports that no
  // entry is open.
  current_.reset();
  entry_ = nullptr;
  if (broken_) return std::optional<EntryHeader>{};
  archive_entry* entry = nullptr;
  int const rc = archive_read_next_header(archive_.get(), &entry);
  if (rc == ARCHIVE_EOF) {
    broken_ = true;  // nothing follows the end
    return std::optional<EntryHeader>{};
  }
  if (rc == ARCHIVE_FATAL) {
    broken_ = true;
    return archive_failure(archive_.get());
  }
  if (rc < ARCHIVE_WARN) {
    // A bad header is passed over by the next call; a reader stuck on bad headers is finished.
    if (++failed_headers_ >= kMaxFailedHeaders) broken_ = true;
    // The sixteenth failure in a row still returns its error; the call after it returns nothing,
    // so callers that skip errors cannot loop forever.
    return archive_failure(archive_.get());
  }
  failed_headers_ = 0;
  char const* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_entry_pathname(entry);
  if (name == nullptr) {
    if (rc == ARCHIVE_WARN) return archive_failure(archive_.get());
    return fail("entry name cannot be decoded");
  }
  EntryHeader header;
  header.name = name;
  header.encrypted = archive_entry_is_encrypted(entry) != 0;
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    char const* target = archive_entry_symlink_utf8(entry);
    if (target == nullptr) target = archive_entry_symlink(entry);
    // An unreadable target becomes an empty string, so the optional stays set and the entry still
    // counts as a link.
    header.link_target = target != nullptr ? std::string(target) : std::string();
  }
  current_ = header;
  entry_ = entry;
  return std::optional<EntryHeader>(std::move(header));
}

Result<std::optional<EntryHeader>> Reader::next() {
  ScopedUtf8Names names;
  if (pending_) {
    auto first = std::move(*pending_);
    pending_.reset();
    return first;
  }
  return read_header();
}

Result<std::string> Reader::read_all() {
  if (!current_) return fail("no entry is open");
  // A link's text came with its header, so no entry data is read for it.
  if (current_->link_target) return *current_->link_target;
  auto text = extraction::Placement::read_text(current_->name, archive_.get(), extraction::default_limits);
  if (!text) {
    if (text.error().kind == extraction::Refusal::Kind::limit) return fail(extraction::refusal_text_zh(text.error()));
    return fail(text.error().detail);
  }
  return std::move(*text);
}

}  // namespace norvel::zip::detail
