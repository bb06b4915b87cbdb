// The snapshot of what this client offers the platform: MCP instances, built-in tools, skills.
#pragma once

#include "builtin_tools/registry.hpp"
#include "common/records/mcp_config.hpp"
#include "common/records/skills.hpp"
#include "nats_client/neighbours.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace norvel::cloud {

// "npx", "uvx", "node", "python" or "command", from the launch command's last path component.
std::string launch_type_of(std::string_view command);

// The first argument that is empty or does not begin with "-"; the command when there is none.
std::string npx_package_of(common::McpLaunch const& launch);

// {"name"[, "description"][, "input_schema"]}
nlohmann::json tool_object(ToolDefinition const& tool);

// The tools of the registry, ordered by name.
std::vector<ToolDefinition> builtin_tool_definitions(tools::BuiltinRegistry const& registry);

// The pseudo-instance of the built-in tools.
nlohmann::json builtin_instance(std::vector<ToolDefinition> const& tools);

// One stored server; `tools` is used only when the status is "running".
nlohmann::json server_instance(std::string const& name, common::McpConfig const& config, std::string const& status,
                               std::vector<ToolDefinition> const& tools);

// {"instances": [...], "skills": [{"description","name","path"}...], "user_id": ...}
nlohmann::json instances_payload(std::string const& user_id, nlohmann::json instances,
                                 std::vector<common::SkillItem> const& skills);

// The number of tool objects of all instances.
std::size_t count_tools(nlohmann::json const& instances);

// A server whose listing was cut to keep a publication within its bound.
struct CutListing {
  std::string server;
  std::size_t listed = 0;
  std::size_t omitted = 0;
};

// Cuts the tool lists of the payload's instances so that its text takes at most `limit` bytes:
// the listings that fit a fair share are kept whole, the larger ones keep their tools in order as
// long as their share holds them, and each cut instance gets "tools_omitted" with the count it
// lost. Gives the cuts made; the payload may still be over the limit when its instances and
// skills alone are.
std::vector<CutListing> fit_tool_listings(nlohmann::json& payload, std::size_t limit);

}  // namespace norvel::cloud
