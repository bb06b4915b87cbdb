// The runtime set-up page's commands: what it has missed, and another run after a failure.
#include "app/command_table.hpp"

#include "runtime_manager/shell_gate_host.hpp"

namespace norvel::app {
namespace {

using shell::CallArgs;
using shell::Outcome;

// The rows and the run's state come as the events the page follows, to its own window, in their
// place among the others: the answer itself carries nothing.
Outcome get_runtime_setup_state(CallArgs const& args) {
  runtimes::replay_setup_state_on_shell(args.app(), args.caller_label());
  return Outcome::success();
}

Outcome retry_now(CallArgs const& args) {
  auto started = runtimes::retry_runtime_setup_on_shell(args.app());
  return started ? Outcome::success() : Outcome::text_error(started.error().message);
}

// Detection and the Python probe start programs and wait for them.
boost::asio::awaitable<Outcome> retry_runtime_setup(CallArgs args) {
  auto app = args.app();
  std::function<Outcome()> body = [args = std::move(args)] { return retry_now(args); };
  co_return co_await app.runtime().blocking().run(std::move(body));
}

}  // namespace

void add_runtime_setup_bodies(Bodies& bodies) {
  bodies.sync.emplace("get_runtime_setup_state", get_runtime_setup_state);
  bodies.async.emplace("retry_runtime_setup", retry_runtime_setup);
}

}  // namespace norvel::app
