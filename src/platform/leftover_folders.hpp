// Removing the unfinished work (folders, half-written files) an earlier run of the program left behind.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::platform {

// Removes, with all their content, the entries of `parent` whose names `matches` accepts and
// that are the program's own work: real folders (a link is never one, whatever it points to),
// owned by this user and private to it (no rights for group or others). Nothing is followed
// through a link on the way: links inside are removed as links. Other entries are left alone,
// matching or not. Gives the names removed; a missing `parent` removes nothing. A folder that
// cannot be removed whole stops the sweep with the system's error.
Result<std::vector<std::string>> remove_leftover_folders(std::filesystem::path const& parent,
                                                         std::function<bool(std::string_view name)> const& matches);

// Removes the entries of `parent` whose names `matches` accepts that are regular files owned by
// this user (a link or anything else is left alone). Gives the names removed; a missing `parent`
// removes nothing.
Result<std::vector<std::string>> remove_leftover_files(std::filesystem::path const& parent,
                                                       std::function<bool(std::string_view name)> const& matches);

}  // namespace norvel::platform
