/*
 * Unpacks an update package into a staging folder and swaps it in for the program folder, with the
 * user's entries carried over. install_package settles an earlier run, unpacks, checks for the
 * program file, has plan_install compare the two folders, and hands the resulting ProgramSwap to
 * run_swap. Once recovery is done, the live folder is not touched before that last call, so a
 * failure up to there just drops the staging folder. rollback_swap builds the swap for the way
 * back from the carried and shipped lists of an install, and leaves running it to the caller.
 */
#include "updater/package_install.hpp"

#include "extraction/placement.hpp"
#include "extraction/tar_gz.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <spdlog/spdlog.h>

#include <algorithm>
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
    // ARCHIVE_WARN counts as failure too, so a header libarchive read with reservations stops the
    // install.
    if (r != ARCHIVE_OK) return fail("the package cannot be read: {}", archive_text(reader->get()));

    char const* stored = archive_entry_pathname(entry);
    std::string const name = stored ? stored : "";
    if (auto counted = placement->count_entry(name); !counted) return refusal_error(counted.error(), false);
    auto const relative = extraction::plain_path(name);
    if (!relative) return fail("the package entry `{}` would land outside the program folder", name);
    auto const type = archive_entry_filetype(entry);
    extraction::Placed<> placed;
    bool link = false;
    // Asked before the type, because libarchive can report a tar hard link as a regular file;
    // taken for one, it would be written without its content. Its source is a name in the archive
    // and goes through plain_path like the entry's own, while a symlink's target is passed on as
    // stored.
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
  // The tar's end marker can come before the gzip trailer has been compared, so reaching
  // ARCHIVE_EOF does not yet show that the data is whole.
  if (auto trailer = reader->finish(); !trailer) return fail("the package cannot be read: {}", trailer.error().message);
  if (auto links = placement->finish(); !links) return refusal_error(links.error(), true);
  return ok();
}

void remove_quietly(fs::path const& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) spdlog::warn("[Updater] could not remove {}: {}", dir.string(), ec.message());
}

// Looks at the name itself without following a link, so a dangling symlink counts as present and
// is moved or discarded like another entry.
bool present(fs::path const& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A folder itself, not a link to one.
bool real_folder(fs::path const& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

bool user_data(std::string_view name) {
  return std::find(user_data_folders.begin(), user_data_folders.end(), name) != user_data_folders.end();
}

// Sorted because directory order is unspecified; the plan and the journal then list entries in a
// stable order. An error part way fails the call, so a half-read folder is not mistaken for a
// complete one.
Result<std::vector<std::string>> names_in(fs::path const& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return fail("{} cannot be listed: {}", folder.string(), ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

// The user's entry `rel` of `live` goes into `incoming`, replacing what is there under its name.
void keep(ProgramSwap& swap, fs::path const& incoming, std::string const& rel) {
  // run_swap clears the discards before it moves, so the name is free when the user's entry
  // arrives.
  if (present(incoming / rel)) swap.discards.push_back(rel);
  swap.moves.push_back(rel);
}

struct InstallPlan {
  ProgramSwap swap;
  std::vector<std::string> shipped;
};

// Example: the program holds `notes.txt`, `skills/a` and `skills/b`, the package `skills/b` and
// `skills/c`. Then moves is `notes.txt`, `skills/a`, `skills/b`, discards is `skills/b`, and
// shipped is `skills/c`.
Result<InstallPlan> plan_install(fs::path const& program, fs::path const& staging) {
  InstallPlan plan;
  auto names = names_in(program);
  if (!names) return names.error();
  for (auto const& name : *names) {
    if (!user_data(name)) {
      // The program's own files are the package's; what the user put beside them stays.
      if (!present(staging / name)) plan.swap.moves.push_back(name);
      continue;
    }
    // Merging entry by entry needs a real folder on both sides. If either is a link, a file or
    // missing, the user's entry moves whole and a package entry of that name is discarded.
    if (real_folder(program / name) && real_folder(staging / name)) {
      auto entries = names_in(program / name);
      if (!entries) return entries.error();
      for (auto const& entry : *entries) keep(plan.swap, staging, name + "/" + entry);
    } else {
      keep(plan.swap, staging, name);
    }
  }
  for (auto const folder : user_data_folders) {
    std::string const name(folder);
    // The user's entry took the whole name, so nothing of the package's remains under it.
    if (std::find(plan.swap.moves.begin(), plan.swap.moves.end(), name) != plan.swap.moves.end()) continue;
    if (!real_folder(staging / name)) {
      if (present(staging / name)) plan.shipped.push_back(name);
      continue;
    }
    auto entries = names_in(staging / name);
    if (!entries) return entries.error();
    for (auto const& entry : *entries) {
      auto const rel = name + "/" + entry;
      if (std::find(plan.swap.moves.begin(), plan.swap.moves.end(), rel) == plan.swap.moves.end())
        plan.shipped.push_back(rel);
    }
  }
  return plan;
}

}  // namespace

// Works from the folders as they are now, not just from the lists: a carried entry that has since
// gone is dropped when run_swap records the moves, and user entries added after the install are
// found by listing.
ProgramSwap rollback_swap(UpdatePlaces const& places, std::vector<std::string> const& carried,
                          std::vector<std::string> const& shipped) {
  fs::path const& program = places.program;
  fs::path const previous = places.previous();
  ProgramSwap swap;
  swap.places = places;
  swap.incoming = previous;
  auto is_shipped = [&](std::string const& rel) {
    return std::find(shipped.begin(), shipped.end(), rel) != shipped.end();
  };
  // Entries under the user's folders are left to the loop below, which lists those folders afresh.
  // Named twice, an entry would fail run_swap's identity check on its second move and the swap
  // would be abandoned.
  for (auto const& rel : carried) {
    if (!user_data(fs::path(rel).begin()->string())) swap.moves.push_back(rel);
  }
  for (auto const folder : user_data_folders) {
    std::string const name(folder);
    if (!present(program / name) || is_shipped(name)) continue;
    if (!real_folder(program / name)) {
      keep(swap, previous, name);
      continue;
    }
    // A file or link under this name in the previous version would block the folder the moves
    // need, or lead them elsewhere, so it is discarded first.
    if (present(previous / name) && !real_folder(previous / name)) swap.discards.push_back(name);
    auto entries = names_in(program / name);
    if (!entries) {
      // Unlisted, the folder goes back whole.
      keep(swap, previous, name);
      continue;
    }
    for (auto const& entry : *entries) {
      auto const rel = name + "/" + entry;
      if (!is_shipped(rel)) keep(swap, previous, rel);
    }
  }
  return swap;
}

Result<void> recover_interrupted_update(UpdatePlaces const& places) {
  // Must come first: until the swap is settled, the staging folder may hold entries moved out of
  // the program folder, and deleting it would lose them.
  if (auto recovered = recover_swap(places); !recovered) return recovered;
  // No journal left: a staging folder is an unpack that never reached its swap.
  if (!places.records.empty() && present(places.staging())) {
    spdlog::warn("[Updater] removing the unfinished update in {}", places.staging().string());
    remove_quietly(places.staging());
  }
  return ok();
}

Result<InstallOutcome> install_package(extraction::ArchiveInput const& tar_gz, InstallTarget const& target,
                                       SwapStep const& step) {
  auto const places = target.places();
  fs::path const& program = places.program;
  fs::path const staging = places.staging();
  fs::path const previous = places.previous();
  if (auto made = make_records_folder(places); !made) return made.error();
  if (auto recovered = recover_interrupted_update(places); !recovered)
    return fail("an earlier update was left unfinished: {}", recovered.error().message);

  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) return fail("the staging folder {} cannot be cleared: {}", staging.string(), ec.message());
  // create_directory returns false without an error when the folder is already there; that fails
  // too, so unpacking starts in a folder this call made.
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
    return unpacked.error();
  }
  // symlink_status does not follow links, so a link named like the program does not pass.
  if (!fs::is_regular_file(fs::symlink_status(staging / target.exe_name, ec))) {
    remove_quietly(staging);
    return fail("the package does not hold `{}` at its top level", target.exe_name);
  }

  auto plan = plan_install(program, staging);
  if (!plan) {
    remove_quietly(staging);
    return plan.error();
  }
  plan->swap.places = places;
  plan->swap.incoming = staging;
  plan->swap.outgoing = previous;
  plan->swap.incoming_disposable = true;
  // The user's data goes with the new version, never with the previous one a later update removes.
  if (auto swapped = run_swap(plan->swap, step); !swapped) {
    // A swap that failed undid itself, staging folder included, unless it never began.
    if (!present(places.journal())) remove_quietly(staging);
    // With the journal still there the staging folder stays: it may hold the user's entries, and
    // the next recovery needs it to move them back.
    return swapped.error();
  }
  spdlog::info("[Updater] installed the new version into {}; the previous one is kept in {}", program.string(),
               previous.string());
  // These are the planned moves; run_swap drops one whose entry vanished in between, so a name
  // here need not exist in the new version.
  return InstallOutcome{plan->swap.moves, plan->shipped};
}

}  // namespace norvel::updater
