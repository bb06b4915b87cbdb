// The runtime gate's host on the desktop shell: windows by label, events to every page.
#pragma once

#include "runtime_manager/gate_host.hpp"
#include "shell/app_handle.hpp"

#include <memory>

namespace norvel::runtimes {

std::shared_ptr<GateHost> make_shell_gate_host(shell::AppHandle app);

// The shell's setup-hook entry: runs the gate against the running application.
void gate_runtime_setup_on_shell(shell::AppHandle const& app);

// For the set-up page: sends it every row so far and the run's state, as events to its window.
void replay_setup_state_on_shell(shell::AppHandle const& app, std::string const& label);

// For the set-up page's retry: blocks while detection and the Python probe run.
Result<void> retry_runtime_setup_on_shell(shell::AppHandle const& app);

}  // namespace norvel::runtimes
