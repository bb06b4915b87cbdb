// The signed-in user's commands: they store the user and start or stop the cloud session.
#include "app/command_table.hpp"

#include "common/user_manager.hpp"
#include "nats_client/session_commands.hpp"
#include "plugins/file_monitor/plugin.hpp"

namespace norvel::app {
namespace {

using shell::CallArgs;
using shell::Outcome;
using OptText = std::optional<std::string>;

boost::asio::awaitable<Outcome> set_current_user(CallArgs args) {
  cloud::SetUserArgs user;
  user.user_id = args.get<std::string>(1);
  user.username = args.get<OptText>(2);
  user.token = args.get<OptText>(3);
  user.email = args.get<OptText>(4);
  user.nats_secret = args.get<OptText>(5);
  // Another user's folders are not this user's to watch: their pollers end before this user's
  // monitors can start.
  if (auto before = co_await common::get_current_user_record(); before && before->user_id != user.user_id)
    co_await plugins::stop_all_file_monitors(plugins::file_monitor_plugin());
  auto answer = co_await cloud::set_current_user(std::move(user));
  co_return Outcome::success(std::move(answer));
}

boost::asio::awaitable<Outcome> get_current_user(CallArgs) {
  auto answer = co_await cloud::get_current_user();
  co_return Outcome::success(std::move(answer));
}

boost::asio::awaitable<Outcome> clear_current_user(CallArgs) {
  auto answer = co_await cloud::clear_current_user();
  // After the record is gone, so no start still under way can add a poller behind this stop.
  co_await plugins::stop_all_file_monitors(plugins::file_monitor_plugin());
  co_return Outcome::success(std::move(answer));
}

}  // namespace

void add_cloud_bodies(Bodies& bodies) {
  bodies.async.emplace("set_current_user", set_current_user);
  bodies.async.emplace("get_current_user", get_current_user);
  bodies.async.emplace("clear_current_user", clear_current_user);
}

}  // namespace norvel::app
