// Adapters that let subsystems reach the desktop shell and the cloud link through the narrow
// interfaces they declare, without linking either.
#pragma once

#include "deep_link/host.hpp"
#include "ht_integration/neighbours.hpp"
#include "mcp/services.hpp"
#include "nats_client/neighbours.hpp"
#include "sandbox/flow_sandbox.hpp"
#include "shell/app_handle.hpp"
#include "skills/services.hpp"
#include "updater/host.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norvel::app {

// Process-wide hooks outlive the application's scope in main, so every adapter holds the
// application weakly: once it has ended, events go nowhere and windows cannot be opened.

// Sends a cloud-link event to every window and to the program's own listeners.
cloud::PageEmitter page_emitter(shell::WeakAppHandle app);

// The same for the sandbox's events ("ace-started", "workdir-ace-progress").
sandbox::SandboxEventSink sandbox_event_sink(shell::WeakAppHandle app);

// Events, the skills window and its ready signal for the skills.
std::shared_ptr<skills::SkillsHost> skills_host(shell::WeakAppHandle app);

// Events, the MCP window and its ready signal for the MCP manager.
std::shared_ptr<mcp::McpHost> mcp_host(shell::WeakAppHandle app);

// The cloud link's live connection as the terminal sessions stream on it; null while there is
// no session.
std::shared_ptr<terminal::StreamPublisher> active_stream_publisher();

// The MCP manager's configured servers, their states and tool lists for the instance sync.
cloud::McpInstanceSource mcp_instance_source();

// Windows, events, the pending slots and the skills host for the deep links; `rt` runs their
// actions and outlives the application.
std::shared_ptr<deeplink::DeepLinkHost> deep_link_host(shell::WeakAppHandle app, runtime::Runtime& rt);

// How the program starts itself again after an update or on the updater page's request.
struct RestartPlan {
  // The path the process was started from: after an install it holds the new version.
  std::filesystem::path executable;
  // The arguments after the program's name, without the links the process was started with
  // (they have been routed once already).
  std::vector<std::string> args;
  // Releases what the new process must claim for itself (the single-instance guard); runs on the
  // main loop just before the new process starts.
  std::function<void()> before_start;
};

// Windows, events, the found update's holder and the restart for the updater.
std::shared_ptr<updater::UpdaterHost> updater_host(shell::WeakAppHandle app, runtime::Runtime& rt,
                                                   std::shared_ptr<RestartPlan const> restart);

}  // namespace norvel::app
