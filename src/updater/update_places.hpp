// Where an update keeps what decides the program's next start: a folder of the program's private
// state, never beside the program folder, where a grant over the folder that holds the program
// reaches.
#pragma once

#include "common/result.hpp"
#include "platform/opened_folder.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

namespace norvel::updater {

// The program folder and the updater's private folder, with everything an update writes in the
// latter: the swap's journal, the record of an install awaiting its first start, the health
// report of that start, the staging folder, the kept previous version and the downloads.
struct UpdatePlaces {
  std::filesystem::path program;
  std::filesystem::path records;

  std::filesystem::path journal() const { return records / "swap-journal.json"; }
  std::filesystem::path pending() const { return records / "pending.json"; }
  std::filesystem::path health() const { return records / "healthy"; }
  std::filesystem::path staging() const { return records / "staging"; }
  std::filesystem::path previous() const { return records / "previous"; }
  std::filesystem::path downloads() const { return records / "downloads"; }
  std::filesystem::path watch_lock() const { return records / "watch.lock"; }
};

// "<local data>/norvel_desktop_cn/update": inside the client's hidden state; empty when the local
// data folder is unknown.
std::filesystem::path default_update_records_dir();

// `records` empty means the default folder; both paths as written, made absolute and normal.
UpdatePlaces update_places(std::filesystem::path const& program_dir, std::filesystem::path const& records = {});

// The private folder made (0700) when missing, then checked: a real folder of this user that no
// one else may write, on a way no one else may change.
Result<void> make_records_folder(UpdatePlaces const& places);
// The same check without making it: false when it is not there, an error when it is not the
// program's own.
Result<bool> records_folder_present(UpdatePlaces const& places);

// An identity as the records keep it: [device, inode]. Reading throws on any other form.
nlohmann::json identity_json(platform::FileIdentity const& id);
platform::FileIdentity identity_from_json(nlohmann::json const& j);

// The identity of the folder that is at `path` itself (a link there is no folder): none when
// nothing or something else is there.
std::optional<platform::FileIdentity> folder_identity(std::filesystem::path const& path);

}  // namespace norvel::updater
