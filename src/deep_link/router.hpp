// Links of the program's own scheme and the platform's universal links: the action table, the
// checks each action demands, the task that runs an action, and the error event to the pages.
#pragma once

#include "deep_link/action.hpp"
#include "deep_link/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace norvel::deeplink {

inline constexpr char const* deep_link_error_event = "deep-link://error";

// install-skill, install-mcp, manage-mcp, run-flow, install-template, oauth-callback.
ActionTable action_table();

// Routes each link in order: the universal-link rewrite, the scheme, the action, its check; then
// starts the action as a task nobody awaits. Never fails: every failure is logged and sent to the
// pages as "deep-link://error", and the next link is routed regardless.
void handle_deep_link(std::shared_ptr<DeepLinkHost> app, std::vector<std::string> const& urls);
// The same with another table.
void handle_deep_link(std::shared_ptr<DeepLinkHost> app, std::vector<std::string> const& urls,
                      ActionTable const& table);

// The task of one action: runs it, logs its outcome and reports a failure to the pages.
boost::asio::awaitable<void> run_deep_link_action(std::shared_ptr<DeepLinkHost> app,
                                                  std::shared_ptr<DeepLinkAction const> action, DeepLinkContext ctx);

// {"action", "code", "message", "raw_url"} to every window, the action and message as one line
// each; a burst of them is gathered into one event (RefusalNotices). A failed emit is only logged.
void emit_deep_link_error(std::shared_ptr<DeepLinkHost> const& app, std::string const& action,
                          DeepLinkError const& error, std::string const& raw_url);

}  // namespace norvel::deeplink
