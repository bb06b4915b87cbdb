// The bodies of the terminal tools ht_execute_command, ht_send_input and ht_view_output.
#pragma once

#include "common/result.hpp"
#include "ht_integration/session_manager.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace norvel::terminal {

// Each takes the tool call's argument object (system parameters included) and gives the reply
// text for the agent or the error text. They block the calling thread until the answer is ready
// (up to the 55-second wait plus the closing steps) and must not be called on a thread of the
// asynchronous runtime itself: the built-in tool dispatch runs them on its blocking pool. The
// forms without a manager use the process's one (SessionManager::global()).
Result<std::string> ht_execute_command_execute(nlohmann::json const& args);
Result<std::string> ht_send_input_execute(nlohmann::json const& args);
Result<std::string> ht_view_output_execute(nlohmann::json const& args);

Result<std::string> ht_execute_command_execute(std::shared_ptr<SessionManager> const& manager,
                                               nlohmann::json const& args);
Result<std::string> ht_send_input_execute(std::shared_ptr<SessionManager> const& manager,
                                          nlohmann::json const& args);
Result<std::string> ht_view_output_execute(std::shared_ptr<SessionManager> const& manager,
                                           nlohmann::json const& args);

}  // namespace norvel::terminal
