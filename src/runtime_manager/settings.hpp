// Where runtimes are downloaded from and what marks a developer checkout: settings, not code.
#pragma once

#include <map>
#include <string>

namespace norvel::runtimes {

// Base addresses (scheme and host, optionally a path) of the download endpoints. An empty value
// leaves that endpoint's sources out.
struct SourceHosts {
  std::string github_releases;  // the GitHub site that serves release downloads
  std::string github_proxy_a;
  std::string github_proxy_b;
  std::string github_proxy_c;
  std::string nodejs_official;
  std::string npm_mirror_cdn;
  std::string university_mirror;
  std::string cloud_vendor_mirror;
  std::string maker_storage;
};

struct RuntimeSettings {
  // The last path component of the folder that holds the runtimes folder in a developer checkout.
  std::string dev_project_folder;
  SourceHosts hosts;
  // Archive file name (the last segment of a source address) -> expected SHA-256, lower-case hex.
  std::map<std::string, std::string> sha256;
  // Limits in milliseconds in place of the built-in ones, by name: "setup", "source" (one
  // source's download whole) and "idle" (a source that sends nothing).
  std::map<std::string, long long> limits_ms;
};

// The values built in from config/runtime_sources.json. When NORVEL_RUNTIME_SOURCES names a JSON
// file of the same form, each member it has replaces the built-in one; a file that cannot be read
// leaves every host empty (so nothing is fetched from an address nobody chose) and logs a warning.
// Read afresh on every call.
RuntimeSettings runtime_settings();

}  // namespace norvel::runtimes
