// What the cloud link needs from other subsystems, as narrow interfaces wired at start-up.
#pragma once

#include "common/records/mcp_config.hpp"
#include "common/records/skills.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::cloud {

// The desktop shell's event emission to every page listening for `event`.
using PageEmitter = std::function<Result<void>(std::string_view event, nlohmann::json const& payload)>;

// Routes one tool call by name; the value is the tool's answer, the error its text.
using ToolRouter =
    std::function<boost::asio::awaitable<Result<nlohmann::json>>(std::string tool_name, nlohmann::json arguments)>;

// The terminal sessions' kill operations.
struct CommandKiller {
  // Kills every terminal session started under one of the flow sessions; yields the ids killed.
  std::function<boost::asio::awaitable<std::vector<std::string>>(std::vector<std::string>)> kill_by_flow_sessions;
  // True when a session with that id existed and has been killed.
  std::function<boost::asio::awaitable<bool>(std::string)> kill_session;
};

// One tool as a server lists it.
struct ToolDefinition {
  std::string name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> input_schema;
};

// The MCP server manager's view of the configured servers.
struct McpInstanceSource {
  std::function<common::McpStore()> load_mcp_store;
  // Server name -> "running", "stopped", "installing" or "error".
  std::function<boost::asio::awaitable<std::map<std::string, std::string>>()> get_mcp_statuses;
  std::function<boost::asio::awaitable<Result<std::vector<ToolDefinition>>>(std::string)> list_tools;
};

// The local skills folder, in listing order; synchronous and never failing.
using SkillScanner = std::function<std::vector<common::SkillItem>()>;

// Told once a forced logout has stopped the session; must not block.
using ForcedLogoutHook = std::function<void()>;

// An unset member means its subsystem is not wired into this program: no pages to tell, no
// terminal sessions, no MCP servers, no skills listing. The tool router defaults to the MCP
// manager's router.
struct Neighbours {
  PageEmitter emit_to_pages;
  ForcedLogoutHook forced_logout;
  ToolRouter call_tool;
  CommandKiller killer;
  McpInstanceSource mcp;
  SkillScanner scan_local_skills;
};

}  // namespace norvel::cloud
