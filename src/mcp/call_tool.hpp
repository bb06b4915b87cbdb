// Routing of one tool call by name: built-in tools through the dispatch, the rest to MCP servers.
#pragma once

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace norvel::mcp {

struct McpManager;

// The outcome of every routed tool call.
struct ToolCallResult {
  bool success = false;
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;

  bool operator==(ToolCallResult const&) const = default;
};

// Success carries the value, failure its text.
ToolCallResult tool_call_result(Result<nlohmann::json> outcome);
// A free value with all three keys (error, result, success), an absent one as null.
nlohmann::json to_json(ToolCallResult const& r);

// Gives built-in tools the signed-in user's token as `_SYS_AUTH_TOKEN`: only for an object that
// does not carry one yet, and not when `_SYS_CALLER_ID` names someone other than that user.
nlohmann::json inject_system_params(nlohmann::json arguments);

// A registered built-in tool name runs through the dispatch, its body on the runtime's blocking
// pool. Any other name goes to the running server the tool index names, else to the first
// running server whose fresh tool list has it (that server's index entries are then rebuilt).
// The manager's lock is held only while the server is chosen, never during the call; the running
// servers are asked side by side. The call keeps within one request limit from when it was made,
// queueing behind other calls to the same server included ("Request timeout"). Never throws.
boost::asio::awaitable<Result<nlohmann::json>> call_tool(std::string tool_name, nlohmann::json arguments);

// Runs one built-in tool through the dispatch on the blocking pool; the arguments go as given.
boost::asio::awaitable<Result<nlohmann::json>> call_builtin_tool(std::string tool_name, nlohmann::json arguments);

// Replaces the server's index entries by its fresh tool list; a failed listing changes nothing.
// Takes the manager's lock itself, and not while it waits for the server, nor past `deadline`
// (a request limit from now when none is given).
boost::asio::awaitable<void> rebuild_server_tool_index(
    std::string server, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

boost::asio::awaitable<ToolCallResult> run_tool_call(std::string tool_name, nlohmann::json arguments);

}  // namespace norvel::mcp
