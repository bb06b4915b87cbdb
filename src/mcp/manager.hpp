// The one record of the MCP servers this client knows: their entries with state, process and
// client, and the index from tool names to the servers that offer them, behind one async lock.
#pragma once

#include "common/records/mcp_config.hpp"
#include "common/result.hpp"
#include "mcp/client.hpp"
#include "platform/child_process.hpp"
#include "runtime/async_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace norvel::mcp {

enum class McpServerState : std::uint8_t { Idle, Installing, Running, Stopped, Error };

// "Idle", "Running", ... as log lines write a state.
std::string_view state_debug_name(McpServerState s);
// "idle", "running", ... as the state map reports it.
std::string_view state_name(McpServerState s);

struct McpServer {
  common::McpConfig config;  // as registered; later store changes do not reach it
  McpServerState state = McpServerState::Idle;
  std::unique_ptr<platform::ChildProcess> child;
  ClientHandle client;
  std::uint32_t restart_count = 0;
  std::optional<std::string> last_error;
};

struct McpManager {
  std::unordered_map<std::string, McpServer> servers;
  std::unordered_map<std::string, std::string> tool_index;  // tool name -> server name
};

// The process-wide manager; whoever works on it holds its lock for the whole operation, and
// takes it before any client's lock.
class LockedManager {
 public:
  LockedManager(runtime::AsyncMutex::Guard guard, McpManager& manager) : guard_(std::move(guard)), manager_(&manager) {}
  McpManager& operator*() const { return *manager_; }
  McpManager* operator->() const { return manager_; }
  void unlock() { guard_.unlock(); }

 private:
  runtime::AsyncMutex::Guard guard_;
  McpManager* manager_;
};

boost::asio::awaitable<LockedManager> lock_mcp_manager();

// The entry's client whatever its state, or null.
ClientHandle get_client(McpManager const& manager, std::string_view name);
std::optional<std::string> tool_index_lookup(McpManager const& manager, std::string_view tool);
// Every server's stored state name, without looking at any process.
std::map<std::string, std::string> server_state_map(McpManager const& manager);
// Every server's status text ("stopped", "installing", "running", "error"). A running entry
// whose process has ended (or that has none) becomes Stopped and loses its process and client.
std::map<std::string, std::string> mcp_status_texts(McpManager& manager);

// Adds an Idle entry for every stored configuration the table lacks; existing entries stay as
// they are, and entries the store no longer names stay too.
void register_configured_servers(McpManager& manager, common::McpStore const& store);
// "MCP '{}' already registered" when the name is taken.
Result<void> register_server(McpManager& manager, common::McpConfig config);
// Takes the entry out, killing its process and dropping its tools from the index;
// "MCP '{}' not found" when there is none.
Result<void> unregister_server(McpManager& manager, std::string_view name);

void remove_server_tools(McpManager& manager, std::string_view server);

}  // namespace norvel::mcp
