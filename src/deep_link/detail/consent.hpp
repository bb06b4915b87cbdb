// What a link may do only after the user agreed: the questions in the user's language, every
// value from the link or its package shown on one line of its own kind.
#pragma once

#include "common/records/mcp_config.hpp"
#include "deep_link/action.hpp"
#include "deep_link/actions/manage_mcp.hpp"
#include "deep_link/link_questions.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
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
// id when it names none) and the origin the download contacts.
Question download_question(std::string_view locale, std::string_view server, std::string_view origin);
// Before a skill package is downloaded: the skill as the link names it and the origin.
Question skill_question(std::string_view locale, std::string_view skill, std::string_view origin);
// Once the manifest is known, before anything is written or started: what will run.
Question launch_question(std::string_view locale, std::string_view server, common::McpLaunch const& launch,
                         std::map<std::string, std::string> const& env);
Question manage_question(std::string_view locale, ManageOp op, std::string_view server,
                         common::McpLaunch const* launch);
// Before a prompt is sent on the user's behalf.
Question send_question(std::string_view locale, std::string_view flow_id, std::string_view prompt);

// Why a package was refused whose skill or server ("skill" or "server") is not the one asked about.
std::string name_mismatch_text(std::string_view locale, std::string_view kind, std::string_view found,
                               std::string_view asked);

// What makes two links the same request: the action, the path and the parameters (the signature
// and expiry are gone by now).
std::string request_of(DeepLinkContext const& ctx);

// Asks through the process's question queue and logs the outcome.
boost::asio::awaitable<LinkQuestions::Answer> ask(DeepLinkHost& host, std::string_view action, std::string request,
                                                  Question question);
// A further question about a request the user accepted already; true only when accepted.
boost::asio::awaitable<bool> ask_again(DeepLinkHost& host, std::string_view action, Question question);

}  // namespace norvel::deeplink::detail
