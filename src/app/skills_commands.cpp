// The skills page's commands; their failures are AppError objects.
#include "app/command_table.hpp"

#include "app/hosts.hpp"
#include "runtime/blocking_pool.hpp"
#include "skills/commands.hpp"

namespace norvel::app {
namespace {

using shell::CallArgs;
using shell::Outcome;

// Hands over the whole error object, not just its message, so the page can read its fields.
Outcome answer(skills::AppResult<void> const& r) {
  return r ? Outcome::success() : Outcome::app_error(r.error());
}

// By value, so that the JSON is moved into the outcome instead of copied; callers give up their
// result with std::move.
Outcome answer(skills::AppResult<common::OrderedJson> r) {
  return r ? Outcome::success(std::move(*r)) : Outcome::app_error(r.error());
}

// The listing reads and hashes every descriptor, so it runs where blocking is allowed.
boost::asio::awaitable<Outcome> list_local_skills(CallArgs args) {
  // Captures nothing, so the pool thread touches neither the arguments nor this coroutine's frame.
  auto job = [] { return skills::list_local_skills_cmd(); };
  auto listed = co_await args.app().runtime().blocking().run(std::move(job));
  // The listing is no AppResult, so it goes straight into a success without passing through
  // answer().
  co_return Outcome::success(std::move(listed));
}

// The host gets a weak handle, so an install in progress does not keep the application alive
// through it. The second argument stays an optional: an unset value reaches install_skill_cmd as
// such, which then decides about the window.
boost::asio::awaitable<Outcome> install_skill(CallArgs args) {
  auto host = skills_host(args.app().weak());
  auto hash = args.get<std::string>(0);
  auto open_window = args.get<std::optional<bool>>(1);
  auto started = co_await skills::install_skill_cmd(std::move(host), std::move(hash), open_window);
  co_return answer(started);
}

// Success has no payload; compare upload_skill, whose JSON reply is passed to the page.
boost::asio::awaitable<Outcome> uninstall_skill(CallArgs args) {
  auto name = args.get<std::string>(0);
  auto removed = co_await skills::uninstall_skill_cmd(std::move(name));
  co_return answer(removed);
}

boost::asio::awaitable<Outcome> upload_skill(CallArgs args) {
  auto name = args.get<std::string>(0);
  auto uploaded = co_await skills::upload_skill_cmd(std::move(name));
  co_return answer(std::move(uploaded));
}

// The whole list of names goes into one call, and its JSON or its one error is the answer for all
// of them.
boost::asio::awaitable<Outcome> check_skill_updates(CallArgs args) {
  auto names = args.get<std::vector<std::string>>(0);
  auto due = co_await skills::check_skill_updates_cmd(std::move(names));
  co_return answer(std::move(due));
}

}  // namespace

// The keys end in `_cmd` while the functions here do not: list_local_skills is reached as
// `list_local_skills_cmd`.
void add_skills_bodies(Bodies& bodies) {
  bodies.async.emplace("list_local_skills_cmd", list_local_skills);
  bodies.async.emplace("install_skill_cmd", install_skill);
  bodies.async.emplace("uninstall_skill_cmd", uninstall_skill);
  bodies.async.emplace("upload_skill_cmd", upload_skill);
  bodies.async.emplace("check_skill_updates_cmd", check_skill_updates);
}

}  // namespace norvel::app
