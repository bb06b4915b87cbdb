// The update policy: whether a found update may be postponed or must be installed.
#pragma once

#include "updater/records.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace norvel::updater {

// Forced exactly when the running version is lower than the manifest's text field
// `min_supported_version`; skippable otherwise, also whenever either version cannot be read.
// Never kind none; never fails.
UpdateCheckResult decide(std::string const& current_version, std::string const& offered_version,
                         std::string const& notes, nlohmann::json const& raw_manifest);

}  // namespace norvel::updater
