// The action "install-template": leaves a template to install for the framed web application.
#pragma once

#include "deep_link/action.hpp"

#include <boost/asio/awaitable.hpp>

namespace norvel::deeplink {

boost::asio::awaitable<ActionResult> install_template_action(DeepLinkContext ctx);

}  // namespace norvel::deeplink
