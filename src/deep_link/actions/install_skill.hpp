// The action "install-skill": installs a skill package from its address.
#pragma once

#include "deep_link/action.hpp"

#include <boost/asio/awaitable.hpp>

namespace norvel::deeplink {

boost::asio::awaitable<ActionResult> install_skill_action(DeepLinkContext ctx);

}  // namespace norvel::deeplink
