// New files and folders the program's own folders receive are the user's alone, whoever makes them.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <filesystem>

namespace norvel::platform {

// Gives `root` and every folder below it (links are not followed) a default that leaves group
// and others no rights on any entry made inside later, by this process or by a helper process it
// starts (a web view's storage, a desktop tool), whatever that process's file-creation mask.
// Answers how many folders got the default, or why the file system refuses one.
Result<std::size_t> keep_new_entries_private(std::filesystem::path const& root);

}  // namespace norvel::platform
