// A Python build shipped beside the client as a tar.gz, unpacked into uv's Python folder.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::runtimes {

inline constexpr std::string_view preset_package_file = "cpython-3.11.14.tar.gz";
inline constexpr std::string_view preset_install_folder = "cpython-3.11.14-linux-x86_64-gnu";

enum class PresetOutcome {
  ready,       // Python is usable (it was already, or is after unpacking)
  no_package,  // no package found, or unpacked but still not usable
};

// Finds the package (the runtimes folder's python-bundle, else a developer checkout's), unpacks it
// into a temporary sibling of the install folder with the leading "python" folder removed, and
// renames it into place. Blocking. The error texts name the failing step.
Result<PresetOutcome> try_extract();

// The package in a developer checkout: the nearest of the executable's folder and its ancestors
// (six folders at most) named `dev_project_folder`, when it holds runtimes/python-bundle/<package>.
std::optional<std::filesystem::path> dev_layout_package(std::filesystem::path const& exe,
                                                        std::string_view dev_project_folder);

std::string rename_extracted_dir(std::filesystem::path const& temporary, std::filesystem::path const& install,
                                 std::string_view system_error);

}  // namespace norvel::runtimes
