// The action "oauth-callback": hands a provider's sign-in result to the main window's page.
#pragma once

#include "deep_link/action.hpp"

#include <boost/asio/awaitable.hpp>

namespace norvel::deeplink {

boost::asio::awaitable<ActionResult> handle_oauth_callback(DeepLinkContext ctx);

}  // namespace norvel::deeplink
