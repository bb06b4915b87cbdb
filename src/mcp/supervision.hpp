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
// the handshake once and, when that helps, rebuilds the server's index entries. The whole listing
// keeps within one request limit from the call, a wait for a busy server included. Errors:
// "MCP client '{}' not available", "Request timeout", "Re-initialize failed: {}, original: {}",
// "Failed to list tools after re-init: {}".
boost::asio::awaitable<Result<std::vector<McpToolInfo>>> list_tools(std::string name);

// Registers every stored configuration, starts the watchdog, and starts those marked for automatic
// start side by side, returning when all starts have ended; with an empty store it does nothing
// more than log. A server that dies during its automatic start is left to the watchdog, as one
// that crashes later. Publishes nothing.
boost::asio::awaitable<void> restore_mcp_servers();

// One supervision pass: every running server whose process has ended, and every server that died
// during an automatic start, is restarted, the restarts side by side, up to the restart limit per
// entry, or marked as failed beyond it. A restart that dies again counts as one attempt and is
// tried again at the next pass; a server that has run healthy for the healthy-run time starts
// again from no attempts. After a pass that restarted a server the instances are published.
// Gives the names restarted, in the order of the server table.
boost::asio::awaitable<std::vector<std::string>> run_watchdog_pass();

// Passes for the life of the process, the first at once; missed periods are caught up.
boost::asio::awaitable<void> mcp_watchdog();

}  // namespace norvel::mcp
