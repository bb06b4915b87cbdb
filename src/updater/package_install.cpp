#include "updater/package_install.hpp"

#include "extraction/placement.hpp"
#include "extraction/tar_gz.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <optional>

namespace norvel::updater {
namespace fs = std::filesystem;
namespace {

std::string archive_text(::archive* a) {
  char const* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

Error refusal_error(extraction::Refusal const& r, bool link) {
  using K = extraction::Refusal::Kind;
  switch (r.kind) {
    case K::outside:
      if (link) return fail("the package entry `{}` links outside the program folder", r.entry);
      return fail("the package entry `{}` would land outside the program folder", r.entry);
    case K::through_link: return fail("the package entry `{}` would be written through a symlink", r.entry);
    case K::special: return fail("the package entry `{}` is not a file, folder or link", r.entry);
    case K::damaged: return fail("the package entry `{}` cannot be read: {}", r.entry, r.detail);
    case K::create:
    case K::write: return fail("the package entry `{}` cannot be written: {}", r.entry, r.detail);
    case K::bad_name:
    case K::duplicate:
    case K::limit: return fail("the package is refused: {}", extraction::refusal_text_en(r));
  }
  return fail("the package entry `{}` is refused", r.entry);
}

// Entries are written only below `root` under the shared placement rule: nothing through a link,
// links only to places inside, no devices, no set-id bits, no second entry of one name.
Result<void> unpack(extraction::ArchiveInput const& tar_gz, fs::path const& root) {
  auto reader = extraction::TarGzReader::open(tar_gz);
  if (!reader) return fail("the package is not a gzip-compressed tar: {}", reader.error().message);
  auto placement = extraction::Placement::open(root, extraction::default_limits, tar_gz.size());
  if (!placement) return fail("the staging folder {} cannot be opened: {}", root.string(), placement.error().message);

  archive_entry* entry = nullptr;
  while (true) {
    int const r = archive_read_next_header(reader->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail("the package cannot be read: {}", archive_text(reader->get()));

    char const* stored = archive_entry_pathname(entry);
    std::string const name = stored ? stored : "";
    if (auto counted = placement->count_entry(name); !counted) return refusal_error(counted.error(), false);
    auto const relative = extraction::plain_path(name);
    if (!relative) return fail("the package entry `{}` would land outside the program folder", name);
    auto const type = archive_entry_filetype(entry);
    extraction::Placed<> placed;
    bool link = false;
    if (char const* hard = archive_entry_hardlink(entry)) {
      link = true;
      auto source = extraction::plain_path(hard);
      if (!source) return fail("the package entry `{}` links outside the program folder", name);
      placed = placement->hardlink(name, *relative, *source);
    } else if (type == AE_IFDIR) {
      placed = placement->folder(name, *relative);
    } else if (type == AE_IFREG) {
      // Ownership and set-id bits do not travel with an update.
      placed = placement->file(name, *relative, archive_entry_perm(entry) & 0755, reader->get(), entry,
                               archive_entry_mtime(entry));
    } else if (type == AE_IFLNK) {
      link = true;
      char const* target = archive_entry_symlink(entry);
      placed = placement->symlink(name, *relative, target ? target : "");
    } else {
      placed = extraction::Refusal{extraction::Refusal::Kind::special, name, {}, std::nullopt};
    }
    if (!placed) return refusal_error(placed.error(), link);
  }
  if (auto trailer = reader->finish(); !trailer) return fail("the package cannot be read: {}", trailer.error().message);
  if (auto links = placement->finish(); !links) return refusal_error(links.error(), true);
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

fs::path sibling_of(fs::path const& program_dir, std::string_view suffix) {
  auto clean = program_dir.lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();
  return clean.parent_path() / (clean.filename().string() + std::string(suffix));
}
fs::path staging_dir_of(fs::path const& program_dir) { return sibling_of(program_dir, ".update-staging"); }
fs::path previous_dir_of(fs::path const& program_dir) { return sibling_of(program_dir, ".previous"); }

Result<void> install_package(extraction::ArchiveInput const& tar_gz, InstallTarget const& target, RenameFn rename,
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
