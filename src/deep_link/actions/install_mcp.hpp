// The action "install-mcp": installs a server package from the market, or registers a server folder already present.
#pragma once

#include "deep_link/action.hpp"

#include <boost/asio/awaitable.hpp>

namespace norvel::deeplink {

boost::asio::awaitable<ActionResult> install_mcp_action(DeepLinkContext ctx);

}  // namespace norvel::deeplink
