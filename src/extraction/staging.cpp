#include "extraction/staging.hpp"

#include "platform/leftover_folders.hpp"
#include "platform/placement_folder.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <random>
#include <set>
#include <system_error>

namespace norvel::extraction {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
  std::random_device device;
  return fmt::format("{:08x}", device());
}

fs::path clean_target(fs::path const& target) {
  fs::path clean = target.lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();
  return clean;
}

std::string sibling_prefix(fs::path const& clean, std::string_view role) {
  return fmt::format(".{}.{}-", clean.filename().string(), role);
}

fs::path sibling(fs::path const& target, std::string_view role) {
  fs::path const clean = clean_target(target);
  return clean.parent_path() / (sibling_prefix(clean, role) + random_suffix());
}

bool is_suffix(std::string_view text) {
  return text.size() == 8 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// ".<name>.partial-<suffix>" or ".<name>.previous-<suffix>" with a name that is not empty.
bool is_leftover_name(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return false;
  for (std::string_view const role : {".partial-", ".previous-"}) {
    auto const at = name.rfind(role);
    if (at == std::string_view::npos || at < 2) continue;
    if (is_suffix(name.substr(at + role.size()))) return true;
  }
  return false;
}

// The staging folders this process holds: no sweep may take one of them for a leftover.
struct LiveFolders {
  std::mutex mutex;
  std::set<std::string> paths;
};

LiveFolders& live_folders() {
  static LiveFolders live;
  return live;
}

void forget_live(fs::path const& path) {
  auto& live = live_folders();
  std::lock_guard lock(live.mutex);
  live.paths.erase(path.string());
}

// ".<name>.previous-<suffix>" whose <name> is missing is the only copy of a folder that a run
// replacing it in two steps had moved aside when it ended: it goes back to its name.
void restore_set_aside(fs::path const& parent, std::set<std::string> const& live) {
  std::error_code ec;
  for (auto const& entry : fs::directory_iterator(parent, ec)) {
    std::string const name = entry.path().filename().string();
    auto const at = name.rfind(".previous-");
    if (name.size() < 2 || name.front() != '.' || at == std::string::npos || at < 2 ||
        !is_suffix(std::string_view(name).substr(at + 10)) || live.contains(entry.path().string()))
      continue;
    fs::path const original = parent / name.substr(1, at - 1);
    std::error_code missing;
    if (fs::exists(fs::symlink_status(original, missing)) || !entry.is_directory(missing) || entry.is_symlink(missing))
      continue;
    std::error_code moved;
    fs::rename(entry.path(), original, moved);
    if (!moved) spdlog::info("put back the folder an earlier run had set aside: {}", original.string());
  }
}

// The staging folders of one target that no run of this process made: they were left by a run
// that ended before it could remove them, so nothing is using them. Each target is swept once
// per process, before its first staging folder of this run exists, and under one lock, so a
// folder this run made is never taken for a leftover.
void sweep_leftovers_once(fs::path const& clean) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  std::string const prefix = sibling_prefix(clean, "partial");
  std::string const previous = sibling_prefix(clean, "previous");
  fs::path const parent = clean.parent_path().empty() ? fs::path(".") : clean.parent_path();
  std::lock_guard lock(mutex);
  if (!swept.insert((parent / prefix).string()).second) return;
  auto& live = live_folders();
  std::lock_guard live_lock(live.mutex);
  restore_set_aside(parent, live.paths);
  auto removed = platform::remove_leftover_folders(parent, [&](std::string_view name) {
    bool const ours = (name.starts_with(prefix) && is_suffix(name.substr(prefix.size()))) ||
                      (name.starts_with(previous) && is_suffix(name.substr(previous.size())));
    return ours && !live.paths.contains((parent / name).string());
  });
  if (!removed) {
    spdlog::warn("could not remove the unfinished work left in {}: {}", parent.string(), removed.error().message);
    return;
  }
  for (auto const& name : *removed) spdlog::info("removed the unfinished work of an earlier run: {}", (parent / name).string());
}

}  // namespace

Staging::Staging(fs::path path) : path_(std::move(path)) {
  auto& live = live_folders();
  std::lock_guard lock(live.mutex);
  live.paths.insert(path_.string());
}

Result<std::vector<std::string>> Staging::sweep_leftovers_in(fs::path const& folder) {
  fs::path parent = folder.lexically_normal();
  if (!parent.has_filename()) parent = parent.parent_path();
  auto& live = live_folders();
  std::lock_guard lock(live.mutex);
  restore_set_aside(parent, live.paths);
  auto removed = platform::remove_leftover_folders(parent, [&](std::string_view name) {
    return is_leftover_name(name) && !live.paths.contains((parent / name).string());
  });
  if (removed) {
    for (auto const& name : *removed)
      spdlog::info("removed the unfinished work of an earlier run: {}", (parent / name).string());
  }
  return removed;
}

Result<Staging> Staging::beside(fs::path const& target) {
  std::error_code ec;
  fs::path const parent = target.lexically_normal().parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return os_error(ec);
  sweep_leftovers_once(clean_target(target));
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Counted as held before it exists, so that no sweep can meet it unclaimed.
    Staging staging(sibling(target, "partial"));
    if (fs::create_directory(staging.path_, ec)) {
      fs::permissions(staging.path_, fs::perms::owner_all, ec);
      return staging;
    }
    staging.placed_ = true;  // not ours to remove
    if (ec) return os_error(ec);
  }
  return os_error(EEXIST);
}

Staging::Staging(Staging&& other) noexcept : path_(std::move(other.path_)), placed_(other.placed_) {
  other.path_.clear();
  other.placed_ = true;
}

Staging::~Staging() {
  if (path_.empty()) return;
  if (!placed_) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) spdlog::warn("could not remove the unfinished extraction {}: {}", path_.string(), ec.message());
  }
  forget_live(path_);
}

Result<void> Staging::replace(fs::path const& target) {
  std::error_code ec;
  auto const old = fs::symlink_status(target, ec);
  if (!fs::exists(old)) {
    fs::rename(path_, target, ec);
    if (ec) return os_error(ec);
    placed_ = true;
    return ok();
  }
  // The old folder leaves under the staging name; private, it is a leftover the next run's sweep
  // takes should this run end before it is gone.
  if (fs::is_directory(old)) fs::permissions(target, fs::perms::owner_all, ec);
  auto swapped = platform::exchange_entries(path_, target);
  if (!swapped) {
    if (swapped.error().code != EINVAL && swapped.error().code != ENOTSUP) return swapped;
    return replace_in_two_steps(target);
  }
  placed_ = true;
  fs::remove_all(path_, ec);
  if (ec) spdlog::warn("could not remove the replaced folder {}: {}", path_.string(), ec.message());
  return ok();
}

// Where the file system cannot swap in one step: the old folder is moved aside, the new one
// renamed into place and the old one removed; a run ended between the two renames leaves the old
// one aside, and the next run's sweep puts it back.
Result<void> Staging::replace_in_two_steps(fs::path const& target) {
  spdlog::warn("the file system of {} cannot swap two folders in one step; replacing in two", target.string());
  std::error_code ec;
  fs::path const aside = sibling(target, "previous");
  fs::rename(target, aside, ec);
  if (ec) return os_error(ec);
  fs::rename(path_, target, ec);
  if (ec) {
    auto const failure = os_error(ec);
    std::error_code back;
    fs::rename(aside, target, back);
    return failure;
  }
  placed_ = true;
  fs::remove_all(aside, ec);
  if (ec) spdlog::warn("could not remove the replaced folder {}: {}", aside.string(), ec.message());
  return ok();
}

Result<void> Staging::merge_into(fs::path const& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return os_error(ec);
  auto merged = platform::merge_folder_into(path_, target);
  if (!merged) return merged;
  placed_ = true;
  return ok();
}

}  // namespace norvel::extraction
