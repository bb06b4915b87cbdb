// Whether a folder the program reads its own settings from is still the user's own.
#pragma once

#include "common/result.hpp"

#include <filesystem>

namespace norvel::platform {

// Succeeds for a folder that is not there (nothing to read) and for a real folder owned by this
// process's user that no one else may write. Fails, naming the reason, for a symbolic link,
// something other than a folder, another owner, or write rights for the group or others.
Result<void> check_own_folder(std::filesystem::path const& folder);

}  // namespace norvel::platform
