// The page commands that hand the signed-in user to the client, read it back and sign it out.
#pragma once

#include "common/json_writer.hpp"
#include "nats_client/cloud_link.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace norvel::cloud {

// The command's arguments as the shell's argument reader delivers them; null and absent are
// both none.
struct SetUserArgs {
  std::string user_id;
  std::optional<std::string> username;
  std::optional<std::string> token;
  std::optional<std::string> email;
  std::optional<std::string> nats_secret;
};

// Stores the user and, for a usable NATS secret, starts the session in the background. JSON null.
boost::asio::awaitable<common::OrderedJson> set_current_user(std::shared_ptr<CloudLink> link, SetUserArgs args);
// The stored record (token and secret included) or JSON null.
boost::asio::awaitable<common::OrderedJson> get_current_user();
// Clears the user and returns JSON null once the session has been stopped.
boost::asio::awaitable<common::OrderedJson> clear_current_user(std::shared_ptr<CloudLink> link);

// The same on the process's link.
boost::asio::awaitable<common::OrderedJson> set_current_user(SetUserArgs args);
boost::asio::awaitable<common::OrderedJson> clear_current_user();

}  // namespace norvel::cloud
