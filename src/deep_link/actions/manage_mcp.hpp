// The deep-link action "manage-mcp": start, stop or uninstall one stored MCP server, with the
// start or stop remembered as the server's automatic start.
#pragma once

#include "common/records/mcp_config.hpp"
#include "deep_link/actions/action_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace norvel::deeplink {

inline constexpr char const* manage_mcp_action_name = "manage-mcp";

enum class ManageOp { Start, Stop, Uninstall };

// What the user said to a change: only `granted` makes it. `skipped` (the same request is asked
// about already) ends the link as done, `declined` as refused.
enum class ManageAnswer { granted, declined, skipped };

// Asked once the server is known to be configured and before anything changes; anything but
// `granted` leaves the store, the folder and the running server as they were.
using ManageApproval =
    std::function<boost::asio::awaitable<ManageAnswer>(ManageOp op, std::string name, common::McpLaunch launch)>;

// `query` holds the link's parameters without its signature fields; "op" and "name" are read.
// A server that is not configured is left alone. Nothing means success.
boost::asio::awaitable<std::optional<DeepLinkError>> manage_mcp(std::map<std::string, std::string> query,
                                                                ManageApproval approve);

}  // namespace norvel::deeplink
