// The sandbox's commands. Most run on the thread that delivers the call and answer at once, grant
// work going to the sandbox's own background tasks; the two clean-ups walk whole trees and so
// run on the blocking pool, leaving the main loop to the other windows meanwhile.
#include "app/command_table.hpp"

#include "runtime/runtime.hpp"
#include "sandbox/commands.hpp"

#include <functional>
#include <stdexcept>

namespace norvel::app {
namespace {

namespace sb = sandbox::commands;
using shell::CallArgs;
using shell::Outcome;
using shell::SyncBody;

Outcome answer(sb::CommandReply r) {
  if (!r) return Outcome::text_error(r.error().message);
  return Outcome::success(std::move(*r));
}

std::string const& text(CallArgs const& args, std::size_t i) { return args.get<std::string>(i); }

SyncBody no_args(sb::CommandReply (*command)()) {
  return [command](CallArgs const&) { return answer(command()); };
}

// The command's one text argument at `index`.
SyncBody one_text(sb::CommandReply (*command)(std::string const&), std::size_t index) {
  return [command, index](CallArgs const& args) { return answer(command(text(args, index))); };
}

// Runs `job` on the blocking pool of the runtime that runs the call. A coroutine of its own,
// with its parameters copied into its frame, so nothing of the caller's closure is needed.
boost::asio::awaitable<Outcome> on_blocking_pool(std::function<sb::CommandReply()> job) {
  auto* rt = runtime::Runtime::current();
  if (rt == nullptr) throw std::logic_error("the command runs only on a runtime");
  auto reply = co_await rt->blocking().run(std::move(job));
  co_return answer(std::move(reply));
}

shell::AsyncBody off_loop(sb::CommandReply (*command)()) {
  return [command](CallArgs) { return on_blocking_pool([command] { return command(); }); };
}

shell::AsyncBody off_loop(sb::CommandReply (*command)(std::string const&), std::size_t index) {
  return [command, index](CallArgs args) {
    return on_blocking_pool([command, value = text(args, index)] { return command(value); });
  };
}

}  // namespace

void add_sandbox_bodies(Bodies& bodies) {
  auto& b = bodies.sync;
  b.emplace("setup_workdir_ace", one_text(sb::setup_workdir_ace, 1));
  b.emplace("setup_system_aces", [](CallArgs const& args) {
    return answer(sb::setup_system_aces(args.get<std::vector<std::string>>(1)));
  });
  b.emplace("setup_flow_aces", [](CallArgs const& args) {
    return answer(sb::setup_flow_aces(text(args, 1), args.get<std::vector<nlohmann::json>>(2)));
  });
  b.emplace("set_flow_sandbox",
            [](CallArgs const& args) { return answer(sb::set_flow_sandbox(text(args, 0), text(args, 1))); });
  b.emplace("cleanup_flow_aces", one_text(sb::cleanup_flow_aces, 1));
  b.emplace("remove_flow_sandbox", one_text(sb::remove_flow_sandbox, 1));
  b.emplace("list_workdir_aces", no_args(sb::list_workdir_aces));
  b.emplace("list_system_aces", no_args(sb::list_system_aces));
  b.emplace("list_flow_aces", no_args(sb::list_flow_aces));
  b.emplace("get_sandbox_status", no_args(sb::get_sandbox_status));
  b.emplace("get_system_dirs", no_args(sb::get_system_dirs));
  b.emplace("get_default_security_dirs", no_args(sb::get_default_security_dirs));
  b.emplace("cleanup_all_system_aces", no_args(sb::cleanup_all_system_aces));
  b.emplace("cleanup_system_ace_manual", one_text(sb::cleanup_system_ace_manual, 0));
  b.emplace("get_workdir_ace_progress", one_text(sb::get_workdir_ace_progress, 0));
  b.emplace("start_ace_progress_emitter", no_args(sb::start_ace_progress_emitter));
  b.emplace("cancel_ace_task", one_text(sb::cancel_ace_task, 0));
  bodies.async.emplace("cleanup_all_workdir_aces", off_loop(sb::cleanup_all_workdir_aces));
  bodies.async.emplace("cleanup_workdir_ace_manual", off_loop(sb::cleanup_workdir_ace_manual, 0));
}

}  // namespace norvel::app
