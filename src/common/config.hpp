// The configuration folder and the application configuration app_config.json with its defaults.
#pragma once

#include "common/records/app_config.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <optional>

namespace norvel::common {

// The roaming application-data folder joined with "norvel_desktop_cn"; absent when the system
// cannot name that folder. Computed on every call; never created here.
std::optional<std::filesystem::path> config_dir();

std::optional<std::filesystem::path> app_config_path();

// Whether the configuration folder is still the user's own: not a link, owned by this user,
// written by no one else (a folder that is not there passes: there is nothing to read). The
// stored commands in it (the server list) are read at start-up only when it is.
Result<void> check_config_dir_is_own();

// Never fails: a missing, unreadable or unparsable file, or a blank value, gives the built-in
// default, so both fields come back present and not blank. Non-blank values are kept untrimmed.
AppConfig load_app_config();

// Writes the whole record (absent fields as null), creating the folder when missing. Fails with an
// I/O error; "Cannot determine config dir" when there is no configuration folder.
Result<void> save_app_config(AppConfig const& config);

}  // namespace norvel::common
