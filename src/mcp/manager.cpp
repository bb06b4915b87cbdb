/*
 * Keeps the process's one table of MCP servers behind an asynchronous lock and does the
 * bookkeeping on it. Callers get the table from lock_mcp_manager and pass it to the other
 * functions, which take no lock themselves and rely on the caller holding it. Servers and the tool
 * index change together when a server is unregistered. A child process leaves its entry through
 * release_child, which moves the slow work of ending it off the caller where a runtime is current.
 */
#include "mcp/manager.hpp"

#include "mcp/detail/take_lock.hpp"
#include "runtime/runtime.hpp"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

namespace norvel::mcp {
namespace {

struct ManagerCell {
  runtime::AsyncMutex lock;
  McpManager manager;
};

// Built on first use and kept to the end of the process, so the references a LockedManager is
// given stay valid.
ManagerCell& cell() {
  static ManagerCell c;
  return c;
}

McpServer fresh_entry(common::McpConfig config) {
  McpServer s;
  s.config = std::move(config);
  return s;
}

}  // namespace

// The switch has no default, so a compiler can warn about a new state without a name; a value
// outside the enumerators ends as "Error".
std::string_view state_debug_name(McpServerState s) {
  switch (s) {
    case McpServerState::Idle: return "Idle";
    case McpServerState::Installing: return "Installing";
    case McpServerState::Running: return "Running";
    case McpServerState::Stopped: return "Stopped";
    case McpServerState::Error: return "Error";
  }
  return "Error";
}

// The recorded states by name. Idle stays "idle" here, while mcp_status_texts reports it as
// "stopped".
std::string_view state_name(McpServerState s) {
  switch (s) {
    case McpServerState::Idle: return "idle";
    case McpServerState::Installing: return "installing";
    case McpServerState::Running: return "running";
    case McpServerState::Stopped: return "stopped";
    case McpServerState::Error: return "error";
  }
  return "error";
}

boost::asio::awaitable<LockedManager> lock_mcp_manager() {
  auto& c = cell();
  auto guard = co_await detail::take_lock(c.lock);
  co_return LockedManager(std::move(guard), c.lock, c.manager);
}

// Does nothing while the guard is held. After a real relock, look entries up again: others may
// have changed the table in between.
boost::asio::awaitable<void> LockedManager::relock() {
  if (!guard_.owns_lock()) guard_ = co_await detail::take_lock(*mutex_);
}

// Null means either that there is no such server or that it has no client at present.
ClientHandle get_client(McpManager const& manager, std::string_view name) {
  auto it = manager.servers.find(std::string(name));
  if (it == manager.servers.end()) return nullptr;
  return it->second.client;
}

std::optional<std::string> tool_index_lookup(McpManager const& manager, std::string_view tool) {
  auto it = manager.tool_index.find(std::string(tool));
  if (it == manager.tool_index.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> server_state_map(McpManager const& manager) {
  std::map<std::string, std::string> out;
  for (auto const& [name, server] : manager.servers) out.emplace(name, state_name(server.state));
  return out;
}

// Not a pure read: a Running server is checked against its process, and its entry is corrected
// when the process is gone.
std::map<std::string, std::string> mcp_status_texts(McpManager& manager) {
  std::map<std::string, std::string> out;
  for (auto& [name, server] : manager.servers) {
    std::string text;
    switch (server.state) {
      case McpServerState::Idle:
      case McpServerState::Stopped: text = "stopped"; break;
      case McpServerState::Installing: text = "installing"; break;
      case McpServerState::Error: text = "error"; break;
      case McpServerState::Running: {
        // Recorded as running but without a process: treated like one that ended, so restart_due
        // is set here too.
        if (!server.child) {
          server.state = McpServerState::Stopped;
          server.restart_due = true;
          text = "stopped";
          break;
        }
        auto ended = server.child->has_exited();
        // The check itself failed, so the state stays Running and the next call asks again.
        if (!ended) {
          text = "error";
        } else if (*ended) {
          server.state = McpServerState::Stopped;
          server.restart_due = true;
          release_child(server.child, name);
          server.client.reset();
          text = "stopped";
        } else {
          text = "running";
        }
        break;
      }
    }
    out.emplace(name, std::move(text));
  }
  return out;
}

void register_configured_servers(McpManager& manager, common::McpStore const& store) {
  // Entries already there keep their state, process and configuration, so this can be repeated.
  for (auto const& [key, config] : store.mcps)
    if (!manager.servers.contains(key)) manager.servers.emplace(key, fresh_entry(config));
}

Result<void> register_server(McpManager& manager, common::McpConfig config) {
  if (manager.servers.contains(config.name)) return fail("MCP '{}' already registered", config.name);
  // Copied first, because the configuration is moved from in the same call that needs the key.
  auto key = config.name;
  manager.servers.emplace(std::move(key), fresh_entry(std::move(config)));
  return ok();
}

void remove_server_tools(McpManager& manager, std::string_view server) {
  // The index is keyed by tool, so every entry is looked at: with a→x and b→y, removing x leaves
  // b→y.
  std::erase_if(manager.tool_index, [&](auto const& entry) { return entry.second == server; });
}

Result<void> unregister_server(McpManager& manager, std::string_view name) {
  // Taken out rather than erased, so the entry lives on until its process has been released.
  auto node = manager.servers.extract(std::string(name));
  if (node.empty()) return fail("MCP '{}' not found", name);
  release_child(node.mapped().child, name);
  remove_server_tools(manager, name);
  return ok();
}

void release_child(std::shared_ptr<platform::ChildProcess>& slot, std::string_view name) {
  // The slot is empty from here on, whenever the process really ends.
  auto child = std::move(slot);
  if (!child) return;
  // Owns the process and a copy of the name, as the slot and the caller's text may be gone when it
  // runs.
  auto end = [child = std::move(child), name = std::string(name)]() mutable {
    if (auto ended = child->terminate(); !ended)
      spdlog::warn("[MCP] '{}' process not ended: {}", name, ended.error().message);
    child.reset();
  };
  // Posted to the blocking pool, so a caller holding the manager lock need not wait for the end.
  // Without a runtime it runs right here.
  if (auto* rt = runtime::Runtime::current()) {
    rt->blocking().post("mcp-end-tree", runtime::detail::UniqueJob(std::move(end)));
    return;
  }
  end();
}

}  // namespace norvel::mcp
