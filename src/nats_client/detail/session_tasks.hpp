// The bodies of the session's tasks and of the per-request tasks; each holds its link alive.
#pragma once

#include "nats/client.hpp"
#include "nats/subscription.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace norvel::cloud {
class CloudLink;
}

namespace norvel::cloud::detail {

boost::asio::awaitable<void> rpc_subscription_loop(std::shared_ptr<CloudLink> link, nats::Subscription subscription,
                                                   nats::Client client);
boost::asio::awaitable<void> rpc_call_tool(std::shared_ptr<CloudLink> link, nats::Client client, std::string payload,
                                           std::optional<std::string> reply);
boost::asio::awaitable<void> rpc_list_local_skills(std::shared_ptr<CloudLink> link, nats::Client client,
                                                   std::optional<std::string> reply);
boost::asio::awaitable<void> rpc_kill_session_commands(std::shared_ptr<CloudLink> link, nats::Client client,
                                                       std::string payload, std::optional<std::string> reply);
boost::asio::awaitable<void> force_logout_subscription_loop(std::shared_ptr<CloudLink> link, std::string subject,
                                                            nats::Subscription subscription);

// Wrappers that keep the link alive while a member coroutine runs as a task of its own.
boost::asio::awaitable<void> run_start(std::shared_ptr<CloudLink> link, std::string nats_secret);
boost::asio::awaitable<void> run_on_connected(std::shared_ptr<CloudLink> link);
boost::asio::awaitable<void> run_reput(std::shared_ptr<CloudLink> link);
boost::asio::awaitable<void> run_sync(std::shared_ptr<CloudLink> link);
boost::asio::awaitable<void> run_sync_delayed(std::shared_ptr<CloudLink> link);

// A JSON value as compact text; none when it cannot be encoded (text that is not UTF-8).
std::optional<std::string> encode(nlohmann::json const& value);

}  // namespace norvel::cloud::detail
