// A flow's folders granted to the flow's profile with their own rights, and their clean-up.
#pragma once

#include "sandbox/ace_tasks.hpp"
#include "sandbox/flow_sandbox.hpp"
#include "sandbox/sandbox_error.hpp"

#include <memory>
#include <string>
#include <vector>

namespace norvel::sandbox {

// Answers at once: recorded grants, a running task, a task that just ended well, or a new task.
SandboxResult<AceSetup> ensure_flow_aces(std::string const& flow_id, std::vector<FolderAceConfig> const& folders);
// The running task of the flow's key, or a new clean-up task. Error: "Failed to spawn cleanup
// task: {}".
Result<std::shared_ptr<AceTaskProgress>> start_flow_cleanup(std::string const& flow_id);

// The flow grants above as the per-call guard reaches them.
std::shared_ptr<FlowAceGrants> real_flow_ace_grants();
// Installs them for the guard (set_flow_ace_grants).
void install_flow_ace_grants();

}  // namespace norvel::sandbox
