// The framed web application's commands that take a deep link's pending request out once.
#include "app/command_table.hpp"

#include "deep_link/pending.hpp"

#include <memory>

namespace norvel::app {
namespace {

using shell::CallArgs;
using shell::Outcome;

// Argument 0 arrives as a type-erased shared pointer. The static cast checks nothing at run time,
// so State must be the type that was stored there.
template <class State>
std::shared_ptr<State> managed(CallArgs const& args) {
  return std::static_pointer_cast<State>(args.get<std::shared_ptr<void>>(0));
}

// The pointer is dereferenced at once, so argument 0 must not be null. The temporary shares
// ownership until the full expression ends, which keeps the state alive during the take.
Outcome take_pending_run_flow(CallArgs const& args) {
  return Outcome::success(deeplink::take_pending_run_flow(*managed<deeplink::PendingRunFlowState>(args)));
}

Outcome take_pending_install_template(CallArgs const& args) {
  return Outcome::success(
      deeplink::take_pending_install_template(*managed<deeplink::PendingInstallTemplateState>(args)));
}

}  // namespace

void add_deep_link_bodies(Bodies& bodies) {
  bodies.sync.emplace("take_pending_run_flow", take_pending_run_flow);
  bodies.sync.emplace("take_pending_install_template", take_pending_install_template);
}

}  // namespace norvel::app
