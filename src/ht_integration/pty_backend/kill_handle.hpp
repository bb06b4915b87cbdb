// The kill handle of a session: its process tree, shared by the session and its keeper.
#pragma once

#include "platform/process_tree.hpp"

#include <memory>

namespace norvel::terminal {

using KillHandle = platform::ProcessTree;

// Kills every process of the session's tree. False, without a log line, when there is no handle;
// false with a warning when the kill failed.
bool kill_handle_terminate(std::shared_ptr<KillHandle> const& handle);

}  // namespace norvel::terminal
