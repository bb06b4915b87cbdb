// The downloadable runtimes (uv and Node.js) and what detection says about each.
#pragma once

#include "runtime_manager/settings.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvel::runtimes {

inline constexpr std::string_view node_version = "v20.18.0";

struct RuntimeSpec {
  std::string name;          // the key everywhere: detection, installation, events, source cache
  std::string display_name;  // shown to the user
  std::vector<std::string> executables;  // base names; only the first is looked for
  std::string install_subdir;            // relative to the runtimes folder, "/"-separated
  std::vector<std::string> sources_windows_x64;
  std::vector<std::string> sources_macos_arm64;
  std::vector<std::string> sources_macos_x64;
  std::vector<std::string> sources_linux_x64;
  std::string strip_prefix_windows_x64;
  std::string strip_prefix_macos_arm64;
  std::string strip_prefix_macos_x64;
  std::string strip_prefix_linux_x64;
  // Where the executables lie inside the install folder on Linux ("" for the folder itself):
  // the Node.js archive keeps them in bin/.
  std::string bin_subdir_linux_x64;
};

// The two rows, uv then node, with the source addresses built from the configured hosts (sources
// whose host is not configured are left out). Order of detection, progress and installation.
std::vector<RuntimeSpec> runtime_specs(SourceHosts const& hosts);
std::vector<RuntimeSpec> runtime_specs();

// Where the row's publisher lists the SHA-256 of the archive `file`, on the publisher's own origin
// (the configured release host for uv, the official site for Node.js), whichever source served the
// archive; nothing when that origin is not configured as https. uv puts one "<asset>.sha256" beside
// each release download; Node.js lists every archive of a version in one SHASUMS256.txt.
std::optional<std::string> published_digest_url(RuntimeSpec const& spec, SourceHosts const& hosts,
                                                std::string_view file);

// This build's columns of a row.
std::vector<std::string> const& platform_sources(RuntimeSpec const& spec);
std::string const& platform_strip_prefix(RuntimeSpec const& spec);
// The folder that holds the row's executables under the runtimes folder.
std::filesystem::path platform_bin_dir(RuntimeSpec const& spec, std::filesystem::path const& runtimes);

struct SystemPath {
  std::filesystem::path path;  // the executable found on PATH
  bool operator==(SystemPath const&) const = default;
};
struct Local {
  std::filesystem::path path;  // the folder holding the executable
  bool operator==(Local const&) const = default;
};
struct Missing {
  bool operator==(Missing const&) const = default;
};
using RuntimeStatus = std::variant<SystemPath, Local, Missing>;

// SystemPath("/usr/bin/uv"), Local("/x/runtimes/nodejs/bin"), Missing.
std::string debug_form(RuntimeStatus const& status);

struct DetectedRuntime {
  std::string name;
  std::string display_name;
  RuntimeStatus status;
};

}  // namespace norvel::runtimes
