// The entries of a folder open at a descriptor, for the walks that must never follow a name.
#pragma once

#include "common/result.hpp"

#include <string>
#include <vector>

namespace norvel::platform {

// The names in the folder open at `folder` ("." and ".." left out), read through a duplicate of
// the descriptor, which stays the caller's and keeps its position.
Result<std::vector<std::string>> folder_names_at(int folder);

}  // namespace norvel::platform
