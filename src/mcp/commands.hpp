// The MCP commands of the pages. Their failures are bare texts, which the page receives as a
// JSON string.
#pragma once

#include "common/result.hpp"
#include "mcp/call_tool.hpp"
#include "mcp/records.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvel::mcp {

// The built-in entry first, then one row per stored server.
boost::asio::awaitable<std::vector<McpServerListItem>> list_mcps_cmd();
boost::asio::awaitable<std::map<std::string, std::string>> get_mcp_status_cmd();
boost::asio::awaitable<Result<std::vector<McpToolInfo>>> list_mcp_tools_cmd(std::string name);
// A built-in tool's name always reaches the built-in tool, whatever server is named.
boost::asio::awaitable<Result<nlohmann::json>> call_mcp_tool_cmd(std::string name, std::string tool_name,
                                                                 nlohmann::json args);

// "MCP '{}' not found in config" for a name the store lacks; the start's own errors unchanged.
boost::asio::awaitable<Result<void>> start_mcp_cmd(std::string name);
// "MCP '{}' not found" for a name the manager lacks.
boost::asio::awaitable<Result<void>> stop_mcp_cmd(std::string name);
boost::asio::awaitable<Result<void>> uninstall_mcp_cmd(std::string name);

// Stops and starts a stored server again in the background.
boost::asio::awaitable<Result<void>> install_mcp_cmd(std::string name);
// Starts a market install in the background, opening the MCP window unless told not to.
// "'{}' 已安装，无需重复安装" when a stored server already came from that package.
boost::asio::awaitable<Result<void>> install_market_mcp_cmd(std::string hash, std::string download_url,
                                                            std::map<std::string, std::string> env_vars,
                                                            std::optional<bool> open_window);

// Routes a call exactly as the platform's calls are routed.
boost::asio::awaitable<ToolCallResult> forward_mcp_request_cmd(std::string tool_name, nlohmann::json arguments);

}  // namespace norvel::mcp
