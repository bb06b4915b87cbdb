/*
 * Works out where an update's records live and whether that folder is the program's own.
 * update_places yields the paths that the two folder checks take: make_records_folder creates what
 * is missing, while records_folder_present only looks. The identity helpers let records name a
 * folder by device and inode rather than by path alone.
 */
#include "updater/update_places.hpp"

#include "common/fs_utils.hpp"
#include "platform/known_folders.hpp"
#include "platform/name_walk.hpp"
#include "platform/own_folder.hpp"
#include "platform/paths.hpp"

#include <stdexcept>

namespace norvel::updater {
namespace fs = std::filesystem;

fs::path default_update_records_dir() {
  auto data = platform::local_app_data_dir();
  if (!data) return {};
  return *data / "norvel_desktop_cn" / "update";
}

UpdatePlaces update_places(fs::path const& program_dir, fs::path const& records) {
  auto absolute = [](fs::path const& p) {
    std::error_code ec;
    auto full = p.is_absolute() ? p : fs::absolute(p, ec);
    auto clean = platform::normalize_lexically(full);
    // A trailing slash leaves an empty file name, so "/opt/app/" becomes "/opt/app"; a bare root
    // is kept as it is.
    if (!clean.has_filename() && clean.has_parent_path() && clean != clean.root_path()) clean = clean.parent_path();
    return clean;
  };
  UpdatePlaces places;
  places.program = absolute(program_dir);
  auto const chosen = records.empty() ? default_update_records_dir() : records;
  // Without a known data folder `records` stays empty, and journal() and its siblings would be
  // bare relative names, so the folder must be checked before they are used.
  if (!chosen.empty()) places.records = absolute(chosen);
  return places;
}

Result<void> make_records_folder(UpdatePlaces const& places) {
  if (places.records.empty()) return fail("the program's private state folder is unknown");
  if (auto made = common::create_private_dirs(places.records); !made)
    return fail("the updater's folder {} cannot be made: {}", places.records.string(), made.error().message);
  if (auto own = platform::check_own_folder(places.records); !own)
    return fail("the updater's folder {} is not the program's own: {}", places.records.string(), own.error().message);
  return ok();
}

Result<bool> records_folder_present(UpdatePlaces const& places) {
  if (places.records.empty()) return false;
  // No identity can mean nothing there, something other than a folder, or a failed look. The
  // second look returns false only for a name known to be absent; the rest goes on to the
  // ownership check.
  if (!folder_identity(places.records)) {
    auto look = platform::look_at_name(places.records);
    if (look && !*look) return false;
  }
  if (auto own = platform::check_own_folder(places.records); !own)
    return fail("the updater's folder {} is not the program's own: {}", places.records.string(), own.error().message);
  return true;
}

nlohmann::json identity_json(platform::FileIdentity const& id) { return nlohmann::json::array({id.device, id.inode}); }

platform::FileIdentity identity_from_json(nlohmann::json const& j) {
  if (!j.is_array() || j.size() != 2) throw std::runtime_error("an identity is not [device, inode]");
  return {j.at(0).get<std::uint64_t>(), j.at(1).get<std::uint64_t>()};
}

std::optional<platform::FileIdentity> folder_identity(fs::path const& path) {
  auto look = platform::look_at_name(path);
  if (!look || !*look || !(*look)->folder) return std::nullopt;
  return (*look)->identity;
}

}  // namespace norvel::updater
