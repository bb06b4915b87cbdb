/*
 * Reads the version text out of an update package and tests it against the offered and the running
 * version. package_version walks the tar headers up to the version file and returns its trimmed
 * text; check_package_version parses and compares that text, so a wrong package can be refused
 * without unpacking it.
 */
#include "updater/package_version.hpp"

#include "extraction/tar_gz.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace norvel::updater {
namespace {

// A version file is a line of text; anything longer is not one.
constexpr la_int64_t max_version_bytes = 256;

std::string trimmed(std::string text) {
  auto const first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  auto const last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// One leading `./` and trailing slashes are dropped, so `./VERSION` matches and `bin/VERSION` does
// not. A folder stored as `VERSION/` matches too and then fails the type check with its own
// message.
bool names_version_file(std::string_view stored) {
  if (stored.starts_with("./")) stored.remove_prefix(2);
  while (stored.ends_with('/')) stored.remove_suffix(1);
  return stored == package_version_file;
}

}  // namespace

Result<std::string> package_version(extraction::ArchiveInput const& tar_gz) {
  auto reader = extraction::TarGzReader::open(tar_gz);
  if (!reader) return fail("the package is not a gzip-compressed tar: {}", reader.error().message);
  archive_entry* entry = nullptr;
  while (true) {
    int const r = archive_read_next_header(reader->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail("the package cannot be read: {}", archive_error_string(reader->get()));
    char const* stored = archive_entry_pathname(entry);
    if (!stored || !names_version_file(stored)) continue;
    // Tested before the buffer is made, so the size an archive claims cannot cause an allocation
    // above 256 bytes.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_size(entry) > max_version_bytes) {
      return fail("the package's `{}` is not a short file", package_version_file);
    }
    std::string text(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    auto const got = archive_read_data(reader->get(), text.data(), text.size());
    if (got < 0 || static_cast<std::size_t>(got) != text.size()) {
      return fail("the package's `{}` cannot be read", package_version_file);
    }
    return trimmed(std::move(text));
  }
  return fail("the package does not name its version (no `{}` file)", package_version_file);
}

Result<void> check_package_version(extraction::ArchiveInput const& tar_gz, std::string const& offered, SemVer const& running,
                                   std::string const& running_text) {
  auto inner = package_version(tar_gz);
  if (!inner) return inner.error();
  auto parsed = parse_version(*inner);
  if (!parsed) return fail("the package's version `{}` is not valid: {}", *inner, parsed.error().message);
  auto offered_parsed = parse_version(offered);
  // An offered version that cannot be parsed ends here too, reported as a mismatch.
  if (!offered_parsed || compare_versions(*parsed, *offered_parsed) != 0) {
    return fail("the package holds version {}, not the offered version {}", *inner, offered);
  }
  // Equal counts as not newer: with 1.4.0 running, a package of 1.4.0 or 1.3.9 is refused and
  // 1.4.1 passes.
  if (compare_precedence(*parsed, running) <= 0) {
    return fail("the package's version {} is not newer than the running version {}", *inner, running_text);
  }
  return ok();
}

}  // namespace norvel::updater
