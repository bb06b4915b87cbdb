// What a link may do only after the user agreed: the questions in the user's language, and the
// rule for package addresses named by links.
#pragma once

#include "common/records/mcp_config.hpp"
#include "deep_link/actions/action_error.hpp"
#include "deep_link/actions/manage_mcp.hpp"
#include "deep_link/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::deeplink::detail {

// The question shown for each kind of change a link asks for.
struct Question {
  std::string title;
  std::string message;
};

// "zh-CN" or "en-US"; the saved locale of the pages.
std::string consent_locale();

// Before anything of a market package is downloaded: the server as the link names it (its market
// id when it names none) and the host serving the package.
Question download_question(std::string_view locale, std::string_view server, std::string_view host);
// Once the manifest is known, before anything is written or started: what will run.
Question launch_question(std::string_view locale, std::string_view server, common::McpLaunch const& launch,
                         std::map<std::string, std::string> const& env);
Question manage_question(std::string_view locale, ManageOp op, std::string_view server,
                         common::McpLaunch const* launch);

// Asks and logs the answer; true only when accepted.
boost::asio::awaitable<bool> ask(DeepLinkHost& host, std::string_view action, Question question);

// A package address a link may name: https; plain http only to a loopback host, and only in
// builds for tests. The refusal's text otherwise.
std::optional<std::string> refuse_package_url(std::string_view url);
// The host of an address, for the questions.
std::string host_of_url(std::string_view url);

}  // namespace norvel::deeplink::detail
