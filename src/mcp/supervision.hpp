// Keeping the configured servers alive: the start-up restore, the watchdog that restarts crashed
// servers, and the status map and tool lists the rest of the program asks for.
#pragma once

#include "common/result.hpp"
#include "mcp/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>
#include <vector>

namespace norvel::mcp {

inline constexpr char const* builtin_server_name = "__builtin__";

// Every stored server's status text (registering those the manager lacks), plus "__builtin__"
// as "running". Never fails.
boost::asio::awaitable<std::map<std::string, std::string>> get_mcp_statuses();

// The tools of one server, or of the built-in tools for "__builtin__". A failed listing repeats
// the handshake once and, when that helps, rebuilds the server's index entries. Errors:
// "MCP client '{}' not available", "Re-initialize failed: {}, original: {}",
// "Failed to list tools after re-init: {}".
boost::asio::awaitable<Result<std::vector<McpToolInfo>>> list_tools(std::string name);

// Registers every stored configuration, starts those marked for automatic start, one after the
// other, and then starts the watchdog; with an empty store it does nothing more than log.
// Publishes nothing.
boost::asio::awaitable<void> restore_mcp_servers();

// One supervision pass: every running server whose process has ended is restarted, up to the
// restart limit per entry, or marked as failed beyond it. After a pass that restarted a server
// the instances are published. Gives the names restarted, in order.
boost::asio::awaitable<std::vector<std::string>> run_watchdog_pass();

// Passes for the life of the process, the first at once; missed periods are caught up.
boost::asio::awaitable<void> mcp_watchdog();

}  // namespace norvel::mcp
