// The one record of the MCP servers this client knows: their entries with state, process and
// client, and the index from tool names to the servers that offer them, behind one async lock.
#pragma once

#include "common/records/mcp_config.hpp"
#include "common/result.hpp"
#include "mcp/client.hpp"
#include "platform/child_process.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"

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
  // Shared with the client's give-up hook, which ends a process that stopped reading.
  std::shared_ptr<platform::ChildProcess> child;
  ClientHandle client;
  std::uint32_t restart_count = 0;
  std::optional<std::string> last_error;
  // The process ended without being asked to: a status query found it ended and turned the entry
  // Stopped, or it died during an automatic start. The watchdog restarts such an entry as it
  // would a Running one whose process it finds ended, whatever its state.
  bool restart_due = false;
  // A start is between its spawn and its outcome. The entry keeps its earlier state meanwhile:
  // it reads "running" only once the server has answered its handshake.
  bool starting = false;
  // When the last start succeeded; a run that lasted long enough gives the entry its restarts back.
  std::optional<runtime::Clock::SteadyTime> running_since;
  // Set from the manager's count by every spawn and every stop, so a start that released the lock
  // for its handshake can tell whether the entry is still the one it started, also when the entry
  // was replaced by a new one meanwhile.
  std::uint64_t run = 0;
  // Serialises the starts of this entry; taken before the manager's lock.
  std::shared_ptr<runtime::AsyncMutex> start_gate = std::make_shared<runtime::AsyncMutex>();
};

struct McpManager {
  std::unordered_map<std::string, McpServer> servers;
  std::unordered_map<std::string, std::string> tool_index;  // tool name -> server name
  std::uint64_t last_run = 0;  // the number the latest spawn or stop gave its entry
};

// The process-wide manager. Whoever works on it holds its lock, takes it before any client's
// lock and never waits for it while holding one. The lock is never held across a handshake, a
// write to a server or a wait for a server's reply: a start lets go of it for its handshake.
class LockedManager {
 public:
  LockedManager(runtime::AsyncMutex::Guard guard, runtime::AsyncMutex& mutex, McpManager& manager)
      : guard_(std::move(guard)), mutex_(&mutex), manager_(&manager) {}
  McpManager& operator*() const { return *manager_; }
  McpManager* operator->() const { return manager_; }
  void unlock() { guard_.unlock(); }
  // Takes the lock again after unlock(); a no-op while it is held.
  boost::asio::awaitable<void> relock();
  bool owns_lock() const { return guard_.owns_lock(); }

 private:
  runtime::AsyncMutex::Guard guard_;
  runtime::AsyncMutex* mutex_;
  McpManager* manager_;
};

boost::asio::awaitable<LockedManager> lock_mcp_manager();

// The entry's client whatever its state, or null.
ClientHandle get_client(McpManager const& manager, std::string_view name);
std::optional<std::string> tool_index_lookup(McpManager const& manager, std::string_view tool);
// Every server's stored state name, without looking at any process.
std::map<std::string, std::string> server_state_map(McpManager const& manager);
// Every server's status text ("stopped", "installing", "running", "error"). A running entry
// whose process has ended (or that has none) becomes Stopped and loses its process and client;
// it is marked as due for a restart, so supervision still restarts it.
std::map<std::string, std::string> mcp_status_texts(McpManager& manager);

// Adds an Idle entry for every stored configuration the table lacks; existing entries stay as
// they are, and entries the store no longer names stay too.
void register_configured_servers(McpManager& manager, common::McpStore const& store);
// "MCP '{}' already registered" when the name is taken.
Result<void> register_server(McpManager& manager, common::McpConfig config);
// Takes the entry out, ending its process tree and dropping its tools from the index;
// "MCP '{}' not found" when there is none.
Result<void> unregister_server(McpManager& manager, std::string_view name);

// Takes the child out of `slot` and ends its tree on the blocking pool: ending a large tree takes
// rounds of kills, which must hold neither the manager's lock nor a runtime thread. Without a
// runtime it is ended at once.
void release_child(std::shared_ptr<platform::ChildProcess>& slot, std::string_view name);

void remove_server_tools(McpManager& manager, std::string_view server);

}  // namespace norvel::mcp
