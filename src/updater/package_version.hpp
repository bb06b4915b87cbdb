// The version an update package carries inside its signed archive, and the rule it must meet.
#pragma once

#include "common/result.hpp"
#include "extraction/archive_input.hpp"
#include "updater/version.hpp"

#include <string>
#include <string_view>

namespace norvel::updater {

// The file at the top level of every package that names its version.
inline constexpr std::string_view package_version_file = "VERSION";

// The text of the package's version file, without surrounding white space.
Result<std::string> package_version(extraction::ArchiveInput const& tar_gz);

// The signature covers the archive, not the manifest, so only the archive's own version says
// what will be installed: it must be the offered version and newer than the running one.
Result<void> check_package_version(extraction::ArchiveInput const& tar_gz, std::string const& offered, SemVer const& running,
                                   std::string const& running_text);

}  // namespace norvel::updater
