// The runtimes folder beside the executable, and the Python folders uv manages inside it.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace norvel::runtimes {

// Entries of the runtimes folder.
inline constexpr std::string_view uv_python_subdir = "uv-python";
inline constexpr std::string_view python_bundle_subdir = "python-bundle";
inline constexpr std::string_view source_cache_file = ".source_cache.json";
// Name prefix of a Python folder under uv-python.
inline constexpr std::string_view cpython_prefix = "cpython-3.11";

// NORVEL_RUNTIMES_DIR, when set and not empty, names the folder outright. Otherwise: the entry
// "runtimes" beside the running executable when it exists; else the "runtimes" folder of the
// developer checkout (the nearest of the executable folder and its four nearest ancestors whose
// name is the configured project folder name); else the "runtimes" path beside the executable
// even though it does not exist. Errors: "Failed to get current exe path: {}",
// "Failed to get exe directory".
Result<std::filesystem::path> runtimes_dir();

// The executable-folder part of runtimes_dir(), for a given folder and project folder name.
std::filesystem::path runtimes_dir_for_exe_dir(std::filesystem::path const& exe_dir,
                                               std::string_view dev_project_folder);

// The next folder of the listing whose name is valid UTF-8 and starts with "cpython-3.11";
// unreadable entries are skipped. Nothing when the listing holds no further one.
std::optional<std::filesystem::path> find_cpython_dir(std::filesystem::directory_iterator& listing);

// The Python folder under uv-python whose name is greatest in byte order, or nothing. Whether it
// holds an interpreter is for the caller to check.
std::optional<std::filesystem::path> find_runtime_python();

// uv-python inside the runtimes folder (not created), or the runtimes folder's error unchanged.
Result<std::filesystem::path> uv_python_dir();

// Inside a Python folder: the interpreter, and the folder of its scripts (pip and the like).
std::filesystem::path python_executable_in(std::filesystem::path const& python_dir);
std::filesystem::path python_scripts_dir(std::filesystem::path const& python_dir);

}  // namespace norvel::runtimes
