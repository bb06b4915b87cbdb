// The records the manager hands to its pages and to the instance publication.
#pragma once

#include "common/json_writer.hpp"
#include "common/records/mcp_runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvel::mcp {

// One tool; description and input_schema are left out when absent.
struct McpToolInfo {
  std::string name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> input_schema;

  bool operator==(McpToolInfo const&) const = default;
};

McpToolInfo tool_info_of(common::McpToolDefinition const& tool);
std::vector<McpToolInfo> tool_infos_of(std::vector<common::McpToolDefinition> const& tools);
// The same, taking the definitions' names and schemas over instead of copying them.
std::vector<McpToolInfo> tool_infos_of(std::vector<common::McpToolDefinition>&& tools);

// What a pasted server configuration would install.
struct McpInstallInfo {
  std::string name;
  std::string launch_type;
  std::string identifier;
  bool requires_install = false;
  std::vector<std::string> env_keys;

  bool operator==(McpInstallInfo const&) const = default;
};

// One row of the MCP page's server list.
struct McpServerListItem {
  std::string name;
  std::optional<std::string> display_name;
  std::string launch_type;
  std::string state;
  std::string install_status;
  bool is_builtin = false;
  std::uint64_t tool_count = 0;

  bool operator==(McpServerListItem const&) const = default;
};

void to_json(common::OrderedJson& j, McpToolInfo const& v);
void to_json(common::OrderedJson& j, McpInstallInfo const& v);
void to_json(common::OrderedJson& j, McpServerListItem const& v);

}  // namespace norvel::mcp
