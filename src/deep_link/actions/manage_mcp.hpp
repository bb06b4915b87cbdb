// The deep-link action "manage-mcp": start, stop or uninstall one stored MCP server, with the
// start or stop remembered as the server's automatic start.
#pragma once

#include "deep_link/actions/action_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>

namespace norvel::deeplink {

inline constexpr char const* manage_mcp_action_name = "manage-mcp";

// `query` holds the link's parameters without its signature fields; "op" and "name" are read.
// Nothing means success.
boost::asio::awaitable<std::optional<DeepLinkError>> manage_mcp(std::map<std::string, std::string> query);

}  // namespace norvel::deeplink
