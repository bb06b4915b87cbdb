#include "runtime_manager/detail/archive_io.hpp"

#include "common/utf8.hpp"
#include "platform/paths.hpp"

#include <fmt/format.h>

#include <system_error>

namespace norvel::runtimes::detail {

namespace fs = std::filesystem;

std::string archive_error(archive* a) {
  char const* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

Result<ArchiveReader> open_memory_reader(std::string_view bytes, ArchiveFormat format) {
  ArchiveReader reader(archive_read_new());
  if (!reader) return fail("cannot allocate an archive reader");
  if (format == ArchiveFormat::zip) {
    // Both zip readers: the seekable one reads the central directory, the streaming one also
    // takes an archive that holds nothing but its end record.
    archive_read_support_format_zip(reader.get());
  } else {
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
  }
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(archive_error(reader.get()));
  return reader;
}

Result<ArchiveReader> open_file_reader(fs::path const& file, std::size_t block_size) {
  ArchiveReader reader(archive_read_new());
  if (!reader) return fail("cannot allocate an archive reader");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), file.c_str(), block_size) != ARCHIVE_OK)
    return fail(archive_error(reader.get()));
  return reader;
}

std::optional<std::string> entry_path_text(archive_entry* entry) {
  if (char const* utf8 = archive_entry_pathname_utf8(entry)) return common::lossy_utf8(utf8);
  if (char const* raw = archive_entry_pathname(entry)) return common::lossy_utf8(raw);
  return std::nullopt;
}

bool is_safe_relative(std::string_view relative) {
  if (relative.empty()) return true;
  if (relative.front() == '/') return false;
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool link_target_within(fs::path const& link_dir, std::string_view target, fs::path const& root) {
  fs::path const t(target);
  if (t.empty() || t.is_absolute()) return false;
  auto real_root = platform::canonical_existing_prefix(root);
  auto start = platform::canonical_existing_prefix(link_dir);
  if (!real_root || !start) return false;
  fs::path cur = *start;
  bool beyond_existing = false;
  for (auto const& comp : t) {
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      cur = cur.parent_path();
      continue;
    }
    fs::path next = cur / comp;
    if (!beyond_existing) {
      std::error_code ec;
      auto const st = fs::symlink_status(next, ec);
      if (st.type() == fs::file_type::not_found) {
        beyond_existing = true;
      } else if (ec) {
        return false;
      } else if (st.type() == fs::file_type::symlink) {
        // A link already on disk is followed the way the kernel will follow it later.
        fs::path real = fs::canonical(next, ec);
        if (ec) return false;
        next = std::move(real);
      }
    }
    cur = std::move(next);
  }
  return platform::is_within(cur, *real_root);
}

ArchiveWriter make_disk_writer() {
  ArchiveWriter writer(archive_write_disk_new());
  if (writer) archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  return writer;
}

Result<void> check_entry_stays_inside(archive_entry* entry, std::string_view entry_name, fs::path const& dest,
                                      fs::path const& root, DestinationOf const& destination_of) {
  auto refuse = [&] { return fail("Refusing archive entry that would leave the target folder: {}", entry_name); };
  if (!platform::is_within(dest, root)) return refuse();
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    char const* target = archive_entry_symlink_utf8(entry);
    if (target == nullptr) target = archive_entry_symlink(entry);
    if (target == nullptr || !link_target_within(dest.parent_path(), target, root)) return refuse();
  }
  char const* hard = archive_entry_hardlink_utf8(entry);
  if (hard == nullptr) hard = archive_entry_hardlink(entry);
  if (hard != nullptr) {
    auto source = destination_of(common::lossy_utf8(hard));
    if (!source || !platform::is_within(*source, root)) return refuse();
    archive_entry_copy_hardlink(entry, source->c_str());
  }
  return ok();
}

std::optional<UnpackFailure> unpack_entry(archive* reader, archive* writer, archive_entry* entry, fs::path const& dest) {
  archive_entry_copy_pathname(entry, dest.c_str());
  if (archive_write_header(writer, entry) < ARCHIVE_WARN)
    return UnpackFailure{UnpackFailure::Stage::create, archive_error(writer)};
  while (true) {
    void const* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int const r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return UnpackFailure{UnpackFailure::Stage::write, archive_error(reader)};
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN)
      return UnpackFailure{UnpackFailure::Stage::write, archive_error(writer)};
  }
  if (archive_write_finish_entry(writer) < ARCHIVE_WARN)
    return UnpackFailure{UnpackFailure::Stage::write, archive_error(writer)};
  return std::nullopt;
}

}  // namespace norvel::runtimes::detail
