// The build-time application configuration: identity, version, the configured windows, plugin settings.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::context {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers after "-", empty when none
  std::string build;  // build metadata after "+", empty when none

  std::string to_string() const;
  friend bool operator==(SemVer const&, SemVer const&) = default;
};

// Strict semantic-version syntax: three decimal numbers without leading zeros, optional
// "-pre" and "+build" parts of [0-9A-Za-z-] identifiers separated by dots.
Result<SemVer> parse_semver(std::string_view text);

struct WindowConfig {
  std::string label;
  std::string url = "/";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool drag_drop = true;
  std::string user_agent;
  bool always_on_top = false;
  bool closable = true;
  bool skip_taskbar = false;
};

struct DeepLinkConfig {
  std::vector<std::string> schemes;
  std::vector<std::string> domains;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  std::string frontend_dist;
  bool with_global_api = false;
  std::vector<WindowConfig> windows;
  DeepLinkConfig deep_link;
  UpdaterConfig updater;
};

// Reads the configuration document kept in config/app.json. Every value the program relies on is
// checked here, so a mistake in the file stops start-up instead of surfacing later.
Result<AppConfiguration> parse_app_configuration(std::string_view json_text);

}  // namespace norvel::context
