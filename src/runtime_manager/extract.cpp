#include "runtime_manager/extract.hpp"

#include "platform/paths.hpp"
#include "runtime_manager/detail/archive_io.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace norvel::runtimes {

namespace fs = std::filesystem;
using detail::ArchiveFormat;

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Sends at every step-th written entry and at the last one.
class ProgressSteps {
 public:
  ProgressSteps(uint64_t total, PercentSender const& sender)
      : total_(total), divisor_(total == 0 ? 1 : total), step_(total / 20 == 0 ? 1 : total / 20), sender_(sender) {}

  void written() {
    ++count_;
    if (count_ == total_ || count_ % step_ == 0) {
      uint64_t const pct = std::min<uint64_t>(count_ * 100 / divisor_, 99);
      sender_.send(static_cast<uint32_t>(pct));
    }
  }

 private:
  uint64_t total_, divisor_, step_;
  uint64_t count_ = 0;
  PercentSender const& sender_;
};

uint64_t count_items(std::string_view archive, ArchiveFormat format) {
  auto reader = detail::open_memory_reader(archive, format);
  if (!reader) return 0;
  uint64_t n = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int const r = archive_read_next_header(reader->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    ++n;
    if (r < ARCHIVE_WARN) break;
  }
  return n;
}

Error refuse(std::string_view name) {
  return fail("Refusing archive entry that would leave the target folder: {}", name);
}

Result<void> create_parent(fs::path const& dest) {
  fs::path const parent = dest.parent_path();
  if (parent.empty()) return ok();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("Failed to create parent directory: {}", os_error(ec).message);
  return ok();
}

}  // namespace

std::optional<std::string> relative_entry_path(std::string_view stored, std::string_view prefix, bool zip) {
  std::string path = zip ? platform::zip_entry_name_to_posix(stored) : std::string(stored);
  if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) return path;
  std::string_view rest(path);
  while (!rest.empty() && rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

Result<void> extract_archive_task(fs::path target, std::string url, std::string archive, std::string prefix,
                                  PercentSender progress) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail("Failed to create directory: {}", os_error(ec).message);
  std::string lowered = url;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ends_with(lowered, ".zip")) return extract_zip_archive(archive, target, prefix, progress);
  if (ends_with(lowered, ".tar.gz") || ends_with(lowered, ".tgz"))
    return extract_tar_gz_archive(archive, target, prefix, progress);
  return fail("Unsupported archive format: {}", url);
}

Result<void> extract_zip_archive(std::string_view archive, fs::path const& target, std::string_view prefix,
                                 PercentSender const& progress) {
  auto reader = detail::open_memory_reader(archive, ArchiveFormat::zip);
  if (!reader) return fail("Failed to open zip: {}", reader.error().message);
  auto writer = detail::make_disk_writer();
  if (!writer) return fail("Failed to open zip: {}", "cannot allocate a disk writer");
  ProgressSteps steps(count_items(archive, ArchiveFormat::zip), progress);
  // Zip entries never create links, so a hard-link source cannot come up.
  detail::DestinationOf const no_links = [](std::string_view) { return std::optional<fs::path>(); };

  archive_entry* entry = nullptr;
  while (true) {
    int const r = archive_read_next_header(reader->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail("Failed to read zip entry: {}", detail::archive_error(reader->get()));
    std::string const stored = detail::entry_path_text(entry).value_or("");
    auto rel = relative_entry_path(stored, prefix, true);
    if (!rel) continue;
    if (!detail::is_safe_relative(*rel)) return refuse(stored);
    fs::path const dest = target / *rel;
    bool const folder = !stored.empty() && (stored.back() == '/' || stored.back() == '\\');
    // Everything that is not a folder is written as a plain file, whatever the entry claims.
    if (!folder) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, nullptr);
      if ((archive_entry_perm(entry) & 0600) != 0600) archive_entry_set_perm(entry, archive_entry_perm(entry) | 0644);
    }
    if (auto inside = detail::check_entry_stays_inside(entry, stored, dest, target, no_links); !inside)
      return inside.error();
    if (folder) {
      std::error_code ec;
      fs::create_directories(dest, ec);
      if (ec) return fail("Failed to create directory {}: {}", dest.string(), os_error(ec).message);
    } else {
      if (auto parent = create_parent(dest); !parent) return parent;
      if (auto failure = detail::unpack_entry(reader->get(), writer.get(), entry, dest)) {
        if (failure->stage == detail::UnpackFailure::Stage::create)
          return fail("Failed to create file {}: {}", dest.string(), failure->text);
        return fail("Failed to write file {}: {}", dest.string(), failure->text);
      }
    }
    steps.written();
  }
  return ok();
}

Result<void> extract_tar_gz_archive(std::string_view archive, fs::path const& target, std::string_view prefix,
                                    PercentSender const& progress) {
  ProgressSteps steps(count_items(archive, ArchiveFormat::tar_gz), progress);
  auto reader = detail::open_memory_reader(archive, ArchiveFormat::tar_gz);
  if (!reader) return fail("Failed to read tar entry: {}", reader.error().message);
  auto writer = detail::make_disk_writer();
  if (!writer) return fail("Failed to read tar entry: {}", "cannot allocate a disk writer");
  detail::DestinationOf const destination_of = [&](std::string_view archive_path) -> std::optional<fs::path> {
    auto rel = relative_entry_path(archive_path, prefix, false);
    if (!rel || !detail::is_safe_relative(*rel)) return std::nullopt;
    return target / *rel;
  };

  archive_entry* entry = nullptr;
  while (true) {
    int const r = archive_read_next_header(reader->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail("Failed to read tar entry: {}", detail::archive_error(reader->get()));
    auto stored = detail::entry_path_text(entry);
    if (!stored) return fail("Failed to get path: {}", "the entry has no path");
    auto rel = relative_entry_path(*stored, prefix, false);
    if (!rel) continue;
    if (!detail::is_safe_relative(*rel)) return refuse(*stored);
    fs::path const dest = target / *rel;
    if (auto inside = detail::check_entry_stays_inside(entry, *stored, dest, target, destination_of); !inside)
      return inside.error();
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(dest, ec);
      if (ec) return fail("Failed to create directory {}: {}", dest.string(), os_error(ec).message);
    } else {
      if (auto parent = create_parent(dest); !parent) return parent;
      if (auto failure = detail::unpack_entry(reader->get(), writer.get(), entry, dest))
        return fail("Failed to extract file {}: {}", dest.string(), failure->text);
    }
    steps.written();
  }
  return ok();
}

}  // namespace norvel::runtimes
