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

// The staging folders of one target that no run of this process made: they were left by a run
// that ended before it could remove them, so nothing is using them. Each target is swept once
// per process, before its first staging folder of this run exists, and under one lock, so a
// folder this run made is never taken for a leftover.
void sweep_leftovers_once(fs::path const& clean) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  std::string const prefix = sibling_prefix(clean, "partial");
  fs::path const parent = clean.parent_path().empty() ? fs::path(".") : clean.parent_path();
  std::lock_guard lock(mutex);
  if (!swept.insert((parent / prefix).string()).second) return;
  auto removed = platform::remove_leftover_folders(parent, [&prefix](std::string_view name) {
    return name.starts_with(prefix) && is_suffix(name.substr(prefix.size()));
  });
  if (!removed) {
    spdlog::warn("could not remove the unfinished work left in {}: {}", parent.string(), removed.error().message);
    return;
  }
  for (auto const& name : *removed) spdlog::info("removed the unfinished work of an earlier run: {}", (parent / name).string());
}

}  // namespace

Result<Staging> Staging::beside(fs::path const& target) {
  std::error_code ec;
  fs::path const parent = target.lexically_normal().parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return os_error(ec);
  sweep_leftovers_once(clean_target(target));
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path const path = sibling(target, "partial");
    if (fs::create_directory(path, ec)) {
      fs::permissions(path, fs::perms::owner_all, ec);
      return Staging(path);
    }
    if (ec) return os_error(ec);
  }
  return os_error(EEXIST);
}

Staging::Staging(Staging&& other) noexcept : path_(std::move(other.path_)), placed_(other.placed_) {
  other.placed_ = true;
}

Staging::~Staging() {
  if (placed_ || path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) spdlog::warn("could not remove the unfinished extraction {}: {}", path_.string(), ec.message());
}

Result<void> Staging::replace(fs::path const& target) {
  std::error_code ec;
  bool const had_old = fs::exists(fs::symlink_status(target, ec));
  fs::path const aside = sibling(target, "previous");
  if (had_old) {
    fs::rename(target, aside, ec);
    if (ec) return os_error(ec);
  }
  fs::rename(path_, target, ec);
  if (ec) {
    auto const failure = os_error(ec);
    if (had_old) {
      std::error_code back;
      fs::rename(aside, target, back);
    }
    return failure;
  }
  placed_ = true;
  if (had_old) {
    fs::remove_all(aside, ec);
    if (ec) spdlog::warn("could not remove the replaced folder {}: {}", aside.string(), ec.message());
  }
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
