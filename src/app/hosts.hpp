// Adapters that let subsystems reach the desktop shell and the cloud link through the narrow
// interfaces they declare, without linking either.
#pragma once

#include "ht_integration/neighbours.hpp"
#include "mcp/services.hpp"
#include "nats_client/neighbours.hpp"
#include "sandbox/flow_sandbox.hpp"
#include "shell/app_handle.hpp"
#include "skills/services.hpp"

#include <memory>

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

}  // namespace norvel::app
