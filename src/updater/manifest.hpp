// The update manifest: the offered version, its notes and one signed package per platform.
#pragma once

#include "common/result.hpp"
#include "updater/version.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace norvel::updater {

struct PlatformPackage {
  std::string url;        // http or https address of the package
  std::string signature;  // the minisign signature file, as text or in base64
};

// {"version": "1.0.5600", "notes": "...", "pub_date": "...",
//  "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}},
//  "min_supported_version": "1.0.5000"}
// Only `version` is required; the program's own `min_supported_version` is left in `raw`. A
// platform's package is read only when that platform asks for it, so an entry for another
// platform never spoils the manifest.
struct UpdateManifest {
  std::string version;
  SemVer parsed_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  nlohmann::json raw;

  Result<PlatformPackage> package_for(std::string const& platform) const;
};

Result<UpdateManifest> parse_manifest(std::string_view text);

}  // namespace norvel::updater
