// The one order of semantic versions the updater uses: to find a newer release and to judge a minimum.
#pragma once

#include "common/result.hpp"
#include "context/app_config.hpp"

#include <compare>
#include <string_view>

namespace norvel::updater {

using context::SemVer;

// Strict syntax: no leading "v", no missing component, no surrounding spaces.
inline Result<SemVer> parse_version(std::string_view text) { return context::parse_semver(text); }

// Major, minor and patch as numbers; then pre-release precedence, where a version without one
// ranks above the same version with one; then build metadata (none ranks lowest), so that only
// versions equal in all five parts are equal.
std::strong_ordering compare_versions(SemVer const& a, SemVer const& b);

// Semantic Versioning precedence, what "newer" means for a release: as compare_versions, with
// build metadata ignored ("1.0.0+1" is no newer than "1.0.0").
std::strong_ordering compare_precedence(SemVer const& a, SemVer const& b);

}  // namespace norvel::updater
