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

}  // namespace norvel::cloud
