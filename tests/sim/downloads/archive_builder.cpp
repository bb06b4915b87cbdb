/*
 * Turns a list of items into a complete archive held in one string. Both public functions go
 * through build, which differs between them only in the format and filter it sets up; libarchive
 * then hands its output to write_cb, which appends it to the string. The writer needs a fixed
 * order: format and filter, open, a header and any data for each item, then close and free. The
 * string is complete only after the close, which writes the archive's ending.
 */
#include "sim/downloads/archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace norvel::test {
namespace {

int append(archive* a, void* user, void const* buffer, size_t length) {
  (void)a;
  // libarchive takes the returned length as the number of bytes consumed, so the whole buffer is
  // appended.
  static_cast<std::string*>(user)->append(static_cast<char const*>(buffer), length);
  return static_cast<int>(length);
}

int open_noop(archive*, void*) { return ARCHIVE_OK; }
int close_noop(archive*, void*) { return ARCHIVE_OK; }
la_ssize_t write_cb(archive* a, void* user, void const* buffer, size_t length) { return append(a, user, buffer, length); }

std::string build(std::vector<ArchiveItem> const& items, bool zip) {
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // A last block of 1 byte leaves the end of the output unpadded.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, open_noop, write_cb, close_noop) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (auto const& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.path.c_str());
    archive_entry_set_perm(e, item.mode);
    switch (item.kind) {
      case ArchiveItem::Kind::file:
        archive_entry_set_filetype(e, AE_IFREG);
        // The header is written ahead of the data, so the size has to be set from the content
        // first.
        archive_entry_set_size(e, static_cast<la_int64_t>(item.content.size()));
        break;
      case ArchiveItem::Kind::folder:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case ArchiveItem::Kind::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, item.content.c_str());
        break;
      case ArchiveItem::Kind::hardlink:
        // A hard link is a regular file entry that names its source; it gets no size and no data.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, item.content.c_str());
        break;
      case ArchiveItem::Kind::fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
      case ArchiveItem::Kind::char_device:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdevmajor(e, 1);
        archive_entry_set_rdevminor(e, 3);
        break;
    }
    // A mere warning from libarchive also stops the build here.
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (item.kind == ArchiveItem::Kind::file && !item.content.empty())
      archive_write_data(a, item.content.data(), item.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

std::string make_zip(std::vector<ArchiveItem> const& items) { return build(items, true); }
std::string make_tar_gz(std::vector<ArchiveItem> const& items) { return build(items, false); }

}  // namespace norvel::test
