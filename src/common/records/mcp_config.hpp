// Configured MCP servers: how one is launched, its configuration, the store file and the
// manifest a server package carries.
#pragma once

#include "common/json_binding.hpp"
#include "common/json_writer.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvel::common {

struct McpLaunch {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  bool operator==(McpLaunch const&) const = default;
};

struct McpConfig {
  std::string name;
  std::optional<std::string> display_name;
  McpLaunch launch;
  std::map<std::string, std::string> env;  // the server's own, apart from launch.env
  bool auto_start = false;
  bool is_builtin = false;
  std::optional<std::string> market_hash;

  bool operator==(McpConfig const&) const = default;
};

// mcp_config.json: servers keyed by their name.
struct McpStore {
  std::map<std::string, McpConfig> mcps;

  bool operator==(McpStore const&) const = default;
};

// mcp.json of a server package; read only.
struct McpManifest {
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  McpLaunch launch;
  std::map<std::string, nlohmann::json> env_schema;
};

Result<void> read_value(JsonNode const& node, McpLaunch& out);
Result<void> read_value(JsonNode const& node, McpConfig& out);
Result<void> read_value(JsonNode const& node, McpStore& out);
Result<void> read_value(JsonNode const& node, McpManifest& out);

void to_json(OrderedJson& j, McpLaunch const& v);
void to_json(OrderedJson& j, McpConfig const& v);
void to_json(OrderedJson& j, McpStore const& v);

}  // namespace norvel::common
