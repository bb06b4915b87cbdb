// The action "run-flow": leaves a flow to open in the chat, with an optional prompt, for the framed web application.
#pragma once

#include "deep_link/action.hpp"

#include <boost/asio/awaitable.hpp>

namespace norvel::deeplink {

boost::asio::awaitable<ActionResult> run_flow_action(DeepLinkContext ctx);

}  // namespace norvel::deeplink
