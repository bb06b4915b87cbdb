#include "extraction/staging.hpp"

#include "platform/placement_folder.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <random>
#include <system_error>

namespace norvel::extraction {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
  std::random_device device;
  return fmt::format("{:08x}", device());
}

fs::path sibling(fs::path const& target, std::string_view role) {
  fs::path clean = target.lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();
  return clean.parent_path() / fmt::format(".{}.{}-{}", clean.filename().string(), role, random_suffix());
}

}  // namespace

Result<Staging> Staging::beside(fs::path const& target) {
  std::error_code ec;
  fs::path const parent = target.lexically_normal().parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return os_error(ec);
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
