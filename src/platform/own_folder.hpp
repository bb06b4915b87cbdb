// Whether a folder the program reads its own settings from is still the user's own.
#pragma once

#include "common/result.hpp"

#include <filesystem>

namespace norvel::platform {

// Succeeds for a folder that is not there (nothing to read) and for a real folder owned by this
// process's user that no one else may write, on a way no one else may change. Fails, naming the
// reason, for a symbolic link, something other than a folder, another owner, or write rights for
// the group or others; and for a folder or link on the way to it (links followed, as a dotfiles
// layout has them) that belongs to neither this user nor root, or a folder there that the group
// or others may write without the sticky bit.
Result<void> check_own_folder(std::filesystem::path const& folder);

}  // namespace norvel::platform
