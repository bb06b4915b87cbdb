/*
 * Stores, returns and clears the signed-in user, and ties the cloud session to that record.
 * Setting a user starts the session as a background task when the secret can be used in a subject;
 * clearing removes the record and waits for the session to stop. The overloads without a link run
 * the same steps on the global one.
 */
#include "nats_client/session_commands.hpp"

#include "common/user_manager.hpp"
#include "nats_client/detail/session_tasks.hpp"
#include "nats_client/subjects.hpp"
#include "runtime/task.hpp"

#include <spdlog/spdlog.h>

namespace norvel::cloud {

boost::asio::awaitable<common::OrderedJson> set_current_user(std::shared_ptr<CloudLink> link, SetUserArgs args) {
  // Copied first, because the next statement moves the secret into the user record.
  std::string const secret = args.nats_secret.value_or(std::string());
  common::UserInfo user{std::move(args.user_id), std::move(args.username), std::move(args.token),
                        std::move(args.email), std::move(args.nats_secret)};
  co_await common::set_user_record(std::move(user));
  auto const stored = co_await common::get_current_user_record();
  spdlog::info("[PluginCommands] 用户信息已设置: user_id={}, has_token={}",
               stored ? stored->user_id : std::string("None"), stored && stored->token ? "true" : "false");
  // The user stays stored in either refused case; only the session is not started, and the command
  // still returns null.
  if (secret.empty()) {
    spdlog::warn("[PluginCommands] nats_secret 为空，跳过心跳启动");
  } else if (!is_valid_nats_secret(secret)) {
    spdlog::warn("[PluginCommands] nats_secret 不是有效的主题片段，跳过心跳启动");
  } else {
    // Not awaited, so the command returns before the session is up, and a failed start does not
    // show in its result.
    runtime::spawn(link->runtime(), "nats-session-start", detail::run_start(link, secret));
  }
  co_return nullptr;
}

boost::asio::awaitable<common::OrderedJson> get_current_user() {
  auto user = co_await common::get_current_user_record();
  if (!user) co_return nullptr;
  co_return common::OrderedJson(*user);
}

boost::asio::awaitable<common::OrderedJson> clear_current_user(std::shared_ptr<CloudLink> link) {
  co_await common::clear_user_record();
  spdlog::info("[PluginCommands] 用户信息已清除");
  // The record is cleared first, so a heartbeat tick or a reconnect that falls before the stop
  // finds no user and writes or publishes nothing.
  co_await link->ensure_session_stopped();
  co_return nullptr;
}

boost::asio::awaitable<common::OrderedJson> set_current_user(SetUserArgs args) {
  co_return co_await set_current_user(CloudLink::global(), std::move(args));
}

boost::asio::awaitable<common::OrderedJson> clear_current_user() {
  co_return co_await clear_current_user(CloudLink::global());
}

}  // namespace norvel::cloud
