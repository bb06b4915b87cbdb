#include "mcp/supervision.hpp"

#include "builtin_tools/registry.hpp"
#include "common/debug_notation.hpp"
#include "mcp/detail/take_lock.hpp"
#include "mcp/manager.hpp"
#include "mcp/process.hpp"
#include "mcp/services.hpp"
#include "mcp/store.hpp"
#include "runtime/interval.hpp"
#include "runtime/task.hpp"

#include <spdlog/spdlog.h>

namespace norvel::mcp {

boost::asio::awaitable<std::map<std::string, std::string>> get_mcp_statuses() {
  auto const store = load_mcp_store();
  auto manager = co_await lock_mcp_manager();
  register_configured_servers(*manager, store);
  auto statuses = mcp_status_texts(*manager);
  statuses.insert_or_assign(builtin_server_name, "running");
  co_return statuses;
}

boost::asio::awaitable<Result<std::vector<McpToolInfo>>> list_tools(std::string name) {
  if (name == builtin_server_name) {
    std::vector<McpToolInfo> out;
    for (auto const& [tool_name, tool] : tools::builtin_registry())
      out.push_back(McpToolInfo{std::string(tool->name()), std::string(tool->description()), tool->input_schema()});
    co_return out;
  }
  ClientHandle client;
  {
    auto manager = co_await lock_mcp_manager();
    client = get_client(*manager, name);
  }
  if (!client) co_return fail("MCP client '{}' not available", name);

  std::vector<common::McpToolDefinition> listed;
  {
    auto client_guard = co_await detail::take_lock(client->lock);
    auto tools = co_await client->client->list_tools();
    if (tools) co_return tool_infos_of(*tools);
    auto const first_error = tools.error().message;
    spdlog::warn("[MCP] '{}' list_tools 失败，尝试重新初始化: {}", name, first_error);
    auto again = co_await client->client->initialize();
    if (!again) co_return fail("Re-initialize failed: {}, original: {}", again.error().message, first_error);
    (void)co_await client->client->notify("notifications/initialized", std::nullopt);
    auto relisted = co_await client->client->list_tools();
    if (!relisted) co_return fail("Failed to list tools after re-init: {}", relisted.error().message);
    listed = std::move(*relisted);
  }
  // The client's lock is released first: the manager's lock is never awaited while holding it.
  auto manager = co_await lock_mcp_manager();
  remove_server_tools(*manager, name);
  for (auto const& tool : listed) manager->tool_index.insert_or_assign(tool.name, name);
  spdlog::info("[MCP] '{}' re-initialized, tool index rebuilt: {} tools", name, listed.size());
  co_return tool_infos_of(listed);
}

boost::asio::awaitable<void> restore_mcp_servers() {
  auto const store = load_mcp_store();
  if (store.mcps.empty()) {
    spdlog::info("[MCP] No MCP configs found");
    co_return;
  }
  spdlog::info("[MCP] Found {} MCP configs, restoring...", store.mcps.size());
  {
    auto manager = co_await lock_mcp_manager();
    register_configured_servers(*manager, store);
  }
  for (auto const& [name, config] : store.mcps) {
    if (!config.auto_start) continue;
    spdlog::info("[MCP] Auto-starting '{}'", name);
    auto manager = co_await lock_mcp_manager();
    auto started = co_await start_mcp(manager, name);
    manager.unlock();
    if (started)
      spdlog::info("[MCP] '{}' auto-started successfully", name);
    else
      spdlog::error("[MCP] Failed to auto-start '{}': {}", name, started.error().message);
  }
  if (auto* rt = runtime::Runtime::current()) runtime::spawn(*rt, "mcp-watchdog", mcp_watchdog());
}

boost::asio::awaitable<std::vector<std::string>> run_watchdog_pass() {
  auto const services = mcp_services();
  auto const limit = services.timings.max_restarts;
  std::vector<std::string> restarted;
  auto manager = co_await lock_mcp_manager();
  std::vector<std::string> names;
  for (auto const& [name, server] : manager->servers) names.push_back(name);
  for (auto const& name : names) {
    auto it = manager->servers.find(name);
    if (it == manager->servers.end()) continue;
    McpServer& server = it->second;
    // A process that ended by itself counts whether this pass finds it or a status query found
    // it first; a server the user stopped is left alone.
    bool const seen_ended = server.state == McpServerState::Stopped && server.ended_unasked;
    if (server.state != McpServerState::Running && !seen_ended) continue;
    if (server.state == McpServerState::Running && server.child) {
      auto ended = server.child->has_exited();
      if (!ended || !*ended) continue;
    }
    server.ended_unasked = false;
    if (server.restart_count < limit) {
      server.restart_count += 1;
      server.child.reset();
      server.client.reset();
      server.state = McpServerState::Stopped;
      spdlog::info("[MCP] '{}' process exited, attempting restart ({}/{})", name, server.restart_count, limit);
      auto started = co_await start_mcp(manager, name);
      // The start works on the table; look the entry up again rather than trust the reference.
      auto again = manager->servers.find(name);
      if (started) {
        spdlog::info("[MCP] '{}' restarted successfully", name);
        restarted.push_back(name);
      } else {
        spdlog::error("[MCP] '{}' restart failed: {}", name, started.error().message);
        if (again != manager->servers.end()) {
          again->second.state = McpServerState::Error;
          again->second.last_error = "Restart failed: " + started.error().message;
        }
      }
    } else {
      spdlog::warn("[MCP] '{}' exceeded max restart count ({}), marking as error", name, limit);
      server.state = McpServerState::Error;
      server.last_error = fmt::format("Exceeded max restart count ({})", limit);
      server.child.reset();
      server.client.reset();
    }
  }
  manager.unlock();
  if (!restarted.empty()) {
    spdlog::info("[MCP] Watchdog restarted: {}", common::debug_list(restarted));
    co_await services.sync_instances();
  }
  co_return restarted;
}

boost::asio::awaitable<void> mcp_watchdog() {
  auto const services = mcp_services();
  runtime::Interval ticks(*services.clock, services.timings.watchdog_period);
  while (true) {
    co_await ticks.tick();
    co_await run_watchdog_pass();
  }
}

}  // namespace norvel::mcp
