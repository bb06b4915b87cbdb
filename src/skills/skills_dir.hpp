// Where the skills folder is, and whether the program runs from a development tree.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <string_view>

namespace norvel::skills {

// The last path component of the development tree's project folder (a build setting).
std::string_view dev_root_dir_name();

// "skills" beside the executable when anything exists there; otherwise "skills" in the nearest
// of the executable's folder and its four ancestors named like the development project folder;
// otherwise "skills" beside the executable. Creates nothing.
// Errors: "Failed to get current exe path: {}", "Failed to get exe directory".
Result<std::filesystem::path> get_skills_dir();

// "dev" when the executable's folder or one of its four ancestors is the development project
// folder, else "build" (also when the executable's path cannot be had).
std::string_view skills_mode();

}  // namespace norvel::skills
