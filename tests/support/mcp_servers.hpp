// What tests of the MCP manager share at their end.
#pragma once

#include "mcp/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace norvel::test {

// Ends every server the manager holds and forgets their tools; calls still waiting on a server
// end with it.
inline boost::asio::awaitable<void> end_every_mcp_server() {
  auto manager = co_await mcp::lock_mcp_manager();
  std::vector<std::string> names;
  for (auto const& [name, server] : manager->servers) names.push_back(name);
  for (auto const& name : names) (void)mcp::unregister_server(*manager, name);
  manager->tool_index.clear();
}

}  // namespace norvel::test
