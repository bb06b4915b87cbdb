/*
 * Opens zip archives for reading and builds new ones in memory with libarchive. Opening runs a
 * reader over the bytes or the file once and hands out the archive only if that succeeds. Writing
 * goes from start to begin_file and write for an entry's content, and ends with finish. libarchive
 * passes its output to a callback, which appends it to the buffer in the writer's state.
 */
#include "skills/zip/zip_archive.hpp"

#include "skills/zip/detail/reader.hpp"
#include "skills/zip/detail/utf8_names.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

namespace norvel::zip {

namespace {

// libarchive gives a null text when it recorded no error, and a std::string must not be built from
// null.
Error writer_failure(archive* a) {
  char const* text = archive_error_string(a);
  return fail(text != nullptr ? std::string(text) : std::string("unknown archive error"));
}

}  // namespace

Result<ZipArchive> ZipArchive::open(std::string bytes) {
  // Taken before the move below, which leaves `bytes` with unspecified content.
  std::uint64_t const size = bytes.size();
  ZipArchive zip(std::move(bytes), {}, size);
  auto reader = detail::Reader::open(zip);
  if (!reader) return reader.error();
  return zip;
}

Result<ZipArchive> ZipArchive::open_file(std::filesystem::path file) {
  std::error_code ec;
  std::uint64_t const size = std::filesystem::file_size(file, ec);
  if (ec) return os_error(ec);
  ZipArchive zip({}, std::move(file), size);
  auto reader = detail::Reader::open(zip);
  if (!reader) return reader.error();
  return zip;
}

// The buffer lives beside the libarchive handle because the handle's write callback appends to it.
struct ZipWriter::State {
  archive* handle = nullptr;
  std::string buffer;
  bool finished = false;

  // Freeing an archive that was not closed closes it first, which can still call append. This is
  // sound because `buffer` is destroyed only after the destructor's body.
  ~State() {
    if (handle != nullptr) archive_write_free(handle);
  }

  static la_ssize_t append(archive*, void* self, void const* data, size_t size) {
    static_cast<State*>(self)->buffer.append(static_cast<char const*>(data), size);
    return static_cast<la_ssize_t>(size);
  }
};

// Defined here because State is incomplete in the header, and unique_ptr needs the whole type to
// delete it.
ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::start(ZipEntryOptions const& options) {
  detail::ScopedUtf8Names names;
  auto state = std::make_unique<State>();
  state->handle = archive_write_new();
  if (state->handle == nullptr) return fail("cannot allocate an archive writer");
  archive* a = state->handle;
  if (archive_write_set_format_zip(a) != ARCHIVE_OK) return writer_failure(a);
  // Small archives: no padding of the last block.
  archive_write_set_bytes_in_last_block(a, 1);
  std::string const settings = fmt::format("zip:compression=deflate,zip:compression-level={},zip:{}zip64",
                                           options.deflate_level, options.large_file ? "" : "!");
  if (archive_write_set_options(a, settings.c_str()) != ARCHIVE_OK) return writer_failure(a);
  // libarchive keeps the raw State pointer for its callback. State lives on the heap, so moving
  // the ZipWriter does not change that address.
  if (archive_write_open2(a, state.get(), nullptr, &State::append, nullptr, nullptr) != ARCHIVE_OK) {
    return writer_failure(a);
  }
  return ZipWriter(std::move(state));
}

Result<void> ZipWriter::begin_file(std::string const& name, std::uint64_t size, ZipEntryOptions const& options) {
  detail::ScopedUtf8Names names;
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), &archive_entry_free);
  if (!entry) return fail("cannot allocate an archive entry");
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  auto const seconds =
      std::chrono::duration_cast<std::chrono::seconds>(options.modified.time_since_epoch()).count();
  archive_entry_set_mtime(entry.get(), static_cast<time_t>(seconds), 0);
  if (archive_write_header(state_->handle, entry.get()) != ARCHIVE_OK) return writer_failure(state_->handle);
  return ok();
}

Result<void> ZipWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    la_ssize_t const n = archive_write_data(state_->handle, bytes.data(), bytes.size());
    if (n < 0) return writer_failure(state_->handle);
    // Without this, a count of 0 would leave `bytes` unchanged and the loop would never end.
    if (n == 0) return fail("the archive writer took no bytes");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<std::string> ZipWriter::finish() {
  detail::ScopedUtf8Names names;
  // Closing sends the last records through append, so it must come before the buffer is moved out.
  // No entry can follow.
  if (archive_write_close(state_->handle) != ARCHIVE_OK) return writer_failure(state_->handle);
  return std::move(state_->buffer);
}

}  // namespace norvel::zip
