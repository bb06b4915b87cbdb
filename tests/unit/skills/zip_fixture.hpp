// Small zip archives built in memory for the tests, with entry names exactly as given.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace norvel::test {

// Builds zip archives in memory through libarchive and reads them back. A test describes the
// content as a list of FixtureEntry values, usually made by the small helpers, and make_zip()
// writes them in that order without checking names or duplicates, so unusual archives can be made
// on purpose. read_zip() goes the other way and turns archive bytes into pairs of name and
// content.
struct FixtureEntry {
  enum class Kind { File, Folder, Link };
  std::string name;
  std::string content;  // a link's target for Kind::Link
  Kind kind = Kind::File;
};

inline FixtureEntry file_entry(std::string name, std::string content = "x") {
  return {std::move(name), std::move(content), FixtureEntry::Kind::File};
}
inline FixtureEntry folder_entry(std::string name) { return {std::move(name), {}, FixtureEntry::Kind::Folder}; }
inline FixtureEntry link_entry(std::string name, std::string target) {
  return {std::move(name), std::move(target), FixtureEntry::Kind::Link};
}

struct FixtureOptions {
  std::string compression = "store";  // or "deflate"
  std::string passphrase;             // non-empty: every entry encrypted
};

inline std::string make_zip(std::vector<FixtureEntry> const& entries, FixtureOptions const& options = {}) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Turns off the padding of the last block, so the string ends where the zip does.
  archive_write_set_bytes_in_last_block(a, 1);
  std::string settings = "zip:compression=" + options.compression;
  if (!options.passphrase.empty()) {
    settings += ",zip:encryption=zipcrypt";
    archive_write_set_passphrase(a, options.passphrase.c_str());
  }
  if (archive_write_set_options(a, settings.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  // libarchive hands each finished block to this callback with &out as self; returning the full
  // size tells it that everything was taken.
  auto append = [](archive*, void* self, void const* data, size_t size) -> la_ssize_t {
    static_cast<std::string*>(self)->append(static_cast<char const*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  archive_write_open2(a, &out, nullptr, append, nullptr, nullptr);
  for (auto const& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    // A fixed time, so the archive does not depend on when the test runs.
    archive_entry_set_mtime(entry, 1735689600, 0);
    switch (e.kind) {
      case FixtureEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // The size must be set before the header is written, since libarchive accepts only that
        // much data for the entry.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case FixtureEntry::Kind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case FixtureEntry::Kind::Link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        // A link's target travels in the entry itself, so the data step below is for files alone.
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
    }
    // Status codes are negative and grow worse downwards, so a warning passes and only a real
    // failure throws.
    if (archive_write_header(a, entry) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
    if (e.kind == FixtureEntry::Kind::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory through the callback, so the string is complete
  // only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Every entry's name and content, read back in order.
inline std::vector<std::pair<std::string, std::string>> read_zip(std::string const& bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  archive_read_open_memory(a, bytes.data(), bytes.size());
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string content;
    char buffer[4096];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
    // The name is copied here because the next header reuses the same entry object.
    out.emplace_back(archive_entry_pathname(entry), std::move(content));
  }
  archive_read_free(a);
  return out;
}

}  // namespace norvel::test
