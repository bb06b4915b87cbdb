// Wiring of the subsystems into one program: what each is given before the loop starts, what the
// set-up hook starts, and what is ended before the runtime goes down.
#pragma once

#include "app/hosts.hpp"
#include "common/client_state.hpp"
#include "ht_integration/neighbours.hpp"
#include "runtime/runtime.hpp"
#include "shell/app_handle.hpp"
#include "shell/deep_link_hook.hpp"
#include "shell/setup.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace norvel::app {

// The terminal sessions' neighbours: runtime folders and PATH entries, the skills' variables, the
// live cloud connection for streamed output and the sandboxed launch.
terminal::Neighbours terminal_neighbours();

// The client's own state, which nothing a flow reaches may read into or change: its settings,
// data, logs and the web views' stores hidden; the program's folder, runtimes, skills and its
// desktop entries read-only.
common::ClientState client_state();

// Gives every subsystem its neighbours. Runs once, after the application exists and before its
// loop starts, so that nothing has made a subsystem's process-wide instance yet.
void install_services(shell::AppHandle const& app, runtime::Runtime& rt);

// Routes the links of every entry (start-up, a later launch, the URL-scheme handler) through the
// deep links' action table.
shell::DeepLinkRouter deep_link_router();

// What the updater is given beside the application.
struct UpdaterWiring {
  RestartPlan restart;
  // Replaces the build's update server (test builds point it at a loopback server).
  std::optional<std::string> endpoint;
};

// Puts the program's one updater under the application's management, so that the schedule, the
// checks and the page commands share its host (and a found update's restart reaches it). Runs
// before the loop starts.
void install_updater(shell::AppHandle const& app, UpdaterWiring wiring);

// The managed updater; when none is managed, one without a restart path.
updater::UpdaterApp program_updater(shell::AppHandle const& app);

// `base` with the start functions of the wired subsystems filled in.
shell::SetupServices setup_services(shell::SetupServices base);

// Ends the terminal sessions still open and waits, at most `limit`, for their threads, so that
// none outlives the runtime or the log. Call after the loop has ended, before the runtime stops.
void stop_terminal_sessions(runtime::Runtime& rt, std::chrono::milliseconds limit);

// Ends the MCP servers' processes, waiting at most `limit` for the manager while another
// operation holds it. Call after the loop has ended, before the runtime stops.
void stop_mcp_servers(runtime::Runtime& rt, std::chrono::milliseconds limit);

// Ends the cloud session and its connection, waiting at most `limit` for a start or stop in
// progress. Call after the loop has ended, before the runtime stops.
void stop_cloud_session(runtime::Runtime& rt, std::chrono::milliseconds limit);

}  // namespace norvel::app
