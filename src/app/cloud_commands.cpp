// The signed-in user's commands: they store the user and start or stop the cloud session.
#include "app/command_table.hpp"

#include "nats_client/session_commands.hpp"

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
  auto answer = co_await cloud::set_current_user(std::move(user));
  co_return Outcome::success(std::move(answer));
}

boost::asio::awaitable<Outcome> get_current_user(CallArgs) {
  auto answer = co_await cloud::get_current_user();
  co_return Outcome::success(std::move(answer));
}

boost::asio::awaitable<Outcome> clear_current_user(CallArgs) {
  auto answer = co_await cloud::clear_current_user();
  co_return Outcome::success(std::move(answer));
}

}  // namespace

void add_cloud_bodies(Bodies& bodies) {
  bodies.async.emplace("set_current_user", set_current_user);
  bodies.async.emplace("get_current_user", get_current_user);
  bodies.async.emplace("clear_current_user", clear_current_user);
}

}  // namespace norvel::app
