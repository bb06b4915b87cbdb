#include "updater/package_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <optional>

namespace norvel::updater {
namespace fs = std::filesystem;
namespace {

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  char const* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

fs::path with_suffix(fs::path const& dir, std::string_view suffix) {
  auto clean = dir.lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();
  return clean.parent_path() / (clean.filename().string() + std::string(suffix));
}

// A relative path without "." / ".." tricks: every component a plain name.
std::optional<fs::path> safe_relative(std::string_view stored) {
  if (stored.empty() || stored.front() == '/') return std::nullopt;
  fs::path out;
  for (auto const& part : fs::path(stored)) {
    auto name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The archive's own top folder ("./") carries nothing worth writing.
bool is_root_entry(std::string_view stored) {
  if (stored.empty()) return false;
  for (auto const& part : fs::path(stored)) {
    if (!part.empty() && part != ".") return false;
  }
  return true;
}

// A link target may only point at or below the link's own folder, so no chain of links can
// climb out of the package.
bool safe_link_target(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  for (auto const& part : fs::path(target)) {
    if (part == "..") return false;
  }
  return true;
}

Result<void> unpack(std::string_view tar_gz, fs::path const& root) {
  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return fail("the archive reader cannot be created");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Entries are written under the canonical staging path (absolute, checked by us above), so
  // the writer's symlink guard only meets links that the package itself created.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(reader.get(), tar_gz.data(), tar_gz.size()) != ARCHIVE_OK) {
    return fail("the package is not a gzip-compressed tar: {}", archive_text(reader.get()));
  }

  archive_entry* entry = nullptr;
  while (true) {
    int const r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail("the package cannot be read: {}", archive_text(reader.get()));

    char const* stored = archive_entry_pathname(entry);
    std::string name = stored ? stored : "";
    if (is_root_entry(name)) continue;
    auto relative = safe_relative(name);
    if (!relative) return fail("the package entry `{}` would land outside the program folder", name);
    auto const type = archive_entry_filetype(entry);
    char const* hard = archive_entry_hardlink(entry);
    if (hard) {
      auto source = safe_relative(hard);
      if (!source) return fail("the package entry `{}` links outside the program folder", name);
      archive_entry_set_hardlink(entry, (root / *source).c_str());
    } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return fail("the package entry `{}` is not a file, folder or link", name);
    }
    if (type == AE_IFLNK) {
      char const* target = archive_entry_symlink(entry);
      if (!target || !safe_link_target(target)) {
        return fail("the package entry `{}` links outside its folder", name);
      }
    }
    archive_entry_set_pathname(entry, (root / *relative).c_str());
    // Ownership and set-id bits do not travel with an update.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);

    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return fail("the package entry `{}` cannot be written: {}", name, archive_text(writer.get()));
    }
    if (!hard && type == AE_IFREG && archive_entry_size(entry) > 0) {
      void const* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        int const rb = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb != ARCHIVE_OK) return fail("the package entry `{}` cannot be read: {}", name, archive_text(reader.get()));
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return fail("the package entry `{}` cannot be written: {}", name, archive_text(writer.get()));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return fail("the package entry `{}` cannot be written: {}", name, archive_text(writer.get()));
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return fail("the package cannot be written: {}", archive_text(writer.get()));
  }
  return ok();
}

void remove_quietly(fs::path const& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) spdlog::warn("[Updater] could not remove {}: {}", dir.string(), ec.message());
}

}  // namespace

Result<std::vector<std::string>> carry_over(fs::path const& from, fs::path const& to) {
  std::vector<std::string> moved;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return fail("the program folder {} cannot be listed: {}", from.string(), ec.message());
  for (auto const& name : names) {
    std::error_code probe;
    if (fs::exists(fs::symlink_status(to / name, probe))) continue;
    fs::rename(from / name, to / name, ec);
    if (ec) {
      std::string const why = ec.message();
      carry_back(to, from, moved);
      return fail("`{}` of the program folder cannot be kept: {}", name, why);
    }
    moved.push_back(name);
  }
  return moved;
}

std::vector<std::string> carry_back(fs::path const& from, fs::path const& to, std::vector<std::string> const& names) {
  std::vector<std::string> stuck;
  for (auto const& name : names) {
    std::error_code ec;
    fs::rename(from / name, to / name, ec);
    if (ec) {
      spdlog::error("[Updater] `{}` could not be moved back from {} to {}: {}", name, from.string(), to.string(),
                    ec.message());
      stuck.push_back(name);
    }
  }
  return stuck;
}

fs::path staging_dir_of(fs::path const& program_dir) { return with_suffix(program_dir, ".update-staging"); }
fs::path previous_dir_of(fs::path const& program_dir) { return with_suffix(program_dir, ".previous"); }

Result<void> install_package(std::string_view tar_gz, InstallTarget const& target, RenameFn rename,
                             std::vector<std::string>* carried) {
  if (!rename) {
    rename = [](fs::path const& from, fs::path const& to, std::error_code& ec) { fs::rename(from, to, ec); };
  }
  fs::path const program = target.program_dir.lexically_normal();
  fs::path const staging = staging_dir_of(program);
  fs::path const previous = previous_dir_of(program);

  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) return fail("the staging folder {} cannot be cleared: {}", staging.string(), ec.message());
  if (!fs::create_directory(staging, ec) || ec) {
    return fail("the staging folder {} cannot be created: {}", staging.string(), ec ? ec.message() : "it exists");
  }

  fs::path const root = fs::canonical(staging, ec);
  if (ec) {
    remove_quietly(staging);
    return fail("the staging folder {} cannot be resolved: {}", staging.string(), ec.message());
  }
  if (auto unpacked = unpack(tar_gz, root); !unpacked) {
    remove_quietly(staging);
    return unpacked;
  }
  if (!fs::is_regular_file(fs::symlink_status(staging / target.exe_name, ec))) {
    remove_quietly(staging);
    return fail("the package does not hold `{}` at its top level", target.exe_name);
  }

  fs::remove_all(previous, ec);
  if (ec) {
    remove_quietly(staging);
    return fail("the earlier previous version {} cannot be removed: {}", previous.string(), ec.message());
  }
  // The user's data lives in the program folder too; it goes with the new version, not with
  // the previous one that a later update removes.
  auto kept = carry_over(program, staging);
  if (!kept) {
    remove_quietly(staging);
    return kept.error();
  }
  // The staging folder now holds the user's data; only what came from the package may go.
  auto undo_staging = [&] {
    if (!carry_back(staging, program, *kept).empty()) {
      spdlog::error("[Updater] the staging folder {} is kept: it still holds data of the program folder",
                    staging.string());
      return;
    }
    remove_quietly(staging);
  };
  rename(program, previous, ec);
  if (ec) {
    std::string const why = ec.message();
    undo_staging();
    return fail("the program folder {} cannot be moved aside: {}", program.string(), why);
  }
  rename(staging, program, ec);
  if (ec) {
    std::string const why = ec.message();
    std::error_code back;
    rename(previous, program, back);
    if (back) {
      spdlog::error("[Updater] the staging folder {} is kept: it holds data of the program folder", staging.string());
      return fail("the new version cannot be put in place ({}) and the previous one cannot be restored from {}: {}",
                  why, previous.string(), back.message());
    }
    undo_staging();
    return fail("the new version cannot be put in place, the previous one was restored: {}", why);
  }
  if (carried) *carried = *kept;
  spdlog::info("[Updater] installed the new version into {}; the previous one is kept in {}", program.string(),
               previous.string());
  return ok();
}

}  // namespace norvel::updater
