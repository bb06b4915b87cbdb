#include "mcp/supervision.hpp"

#include "builtin_tools/registry.hpp"
#include "common/debug_notation.hpp"
#include "mcp/detail/side_by_side.hpp"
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
  auto const services = mcp_services();
  // One limit for the whole listing, from now: the wait for a busy server, the re-initialisation
  // and the second listing included.
  auto const deadline = services.clock->steady_now() + services.timings.request_limit;
  ClientHandle client;
  {
    auto manager = co_await lock_mcp_manager();
    client = get_client(*manager, name);
  }
  if (!client) co_return fail("MCP client '{}' not available", name);

  std::vector<common::McpToolDefinition> listed;
  {
    auto client_guard = co_await detail::take_lock_until(client->lock, *services.clock, deadline);
    if (!client_guard) co_return fail(std::string("Request timeout"));
    auto tools = co_await client->client->list_tools(deadline);
    if (tools) co_return tool_infos_of(std::move(*tools));
    auto const first_error = tools.error().message;
    spdlog::warn("[MCP] '{}' list_tools 失败，尝试重新初始化: {}", name, first_error);
    auto again = co_await client->client->initialize(deadline);
    if (!again) co_return fail("Re-initialize failed: {}, original: {}", again.error().message, first_error);
    (void)co_await client->client->notify("notifications/initialized", std::nullopt, deadline);
    auto relisted = co_await client->client->list_tools(deadline);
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

namespace {

boost::asio::awaitable<bool> auto_start(std::string name) {
  spdlog::info("[MCP] Auto-starting '{}'", name);
  auto manager = co_await lock_mcp_manager();
  auto started = co_await start_mcp(manager, name, StartKind::automatic);
  manager.unlock();
  if (started)
    spdlog::info("[MCP] '{}' auto-started successfully", name);
  else
    spdlog::error("[MCP] Failed to auto-start '{}': {}", name, started.error().message);
  co_return bool(started);
}

// One restart of the supervision. A server that dies in it again stays due for the next pass.
boost::asio::awaitable<bool> restart(std::string name) {
  auto manager = co_await lock_mcp_manager();
  auto started = co_await start_mcp(manager, name, StartKind::automatic);
  if (started) {
    spdlog::info("[MCP] '{}' restarted successfully", name);
    co_return true;
  }
  spdlog::error("[MCP] '{}' restart failed: {}", name, started.error().message);
  if (auto again = manager->servers.find(name); again != manager->servers.end()) {
    again->second.state = McpServerState::Error;
    again->second.last_error = "Restart failed: " + started.error().message;
  }
  co_return false;
}

}  // namespace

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
  // The watchdog does not wait for the starts, nor does any start wait for another: a server that
  // is slow to answer its handshake holds up nothing but itself.
  if (auto* rt = runtime::Runtime::current()) runtime::spawn(*rt, "mcp-watchdog", mcp_watchdog());
  std::vector<boost::asio::awaitable<bool>> starts;
  for (auto const& [name, config] : store.mcps)
    if (config.auto_start) starts.push_back(auto_start(name));
  (void)co_await detail::side_by_side("mcp-auto-start", std::move(starts));
}

boost::asio::awaitable<std::vector<std::string>> run_watchdog_pass() {
  auto const services = mcp_services();
  auto const limit = services.timings.max_restarts;
  auto const now = services.clock->steady_now();
  auto const healthy = [&](McpServer const& s) {
    return s.running_since && now - *s.running_since >= services.timings.healthy_run;
  };
  std::vector<std::string> due;
  {
    auto manager = co_await lock_mcp_manager();
    for (auto& [name, server] : manager->servers) {
      if (server.starting) continue;
      bool ended = false;
      if (server.state == McpServerState::Running) {
        if (server.child) {
          auto exited = server.child->has_exited();
          if (!exited) continue;
          ended = *exited;
          // A server that closed its output answers nothing more, though its process runs on: it
          // is ended and started again like one that exited.
          if (!ended && server.client && server.client->client->output_ended()) {
            spdlog::warn("[MCP] '{}' closed its output while running", name);
            ended = true;
          }
        } else {
          ended = true;
        }
        // A run that has lasted long enough gives the server its restarts back.
        if (!ended && healthy(server)) server.restart_count = 0;
      }
      // A process that ended by itself counts whether this pass finds it, a status query found
      // it first or it died during an automatic start; a server the user stopped is left alone.
      if (!ended && !server.restart_due) continue;
      server.restart_due = false;
      if (healthy(server)) server.restart_count = 0;
      server.running_since.reset();
      if (server.restart_count < limit) {
        server.restart_count += 1;
        release_child(server.child, name);
        server.client.reset();
        server.state = McpServerState::Stopped;
        spdlog::info("[MCP] '{}' process exited, attempting restart ({}/{})", name, server.restart_count, limit);
        due.push_back(name);
      } else {
        spdlog::warn("[MCP] '{}' exceeded max restart count ({}), marking as error", name, limit);
        server.state = McpServerState::Error;
        server.last_error = fmt::format("Exceeded max restart count ({})", limit);
        release_child(server.child, name);
        server.client.reset();
      }
    }
  }
  // The restarts run side by side: one that hangs in its handshake holds up no other.
  std::vector<boost::asio::awaitable<bool>> restarts;
  for (auto const& name : due) restarts.push_back(restart(name));
  auto outcomes = co_await detail::side_by_side("mcp-restart", std::move(restarts));
  std::vector<std::string> restarted;
  for (std::size_t i = 0; i < due.size(); ++i)
    if (outcomes[i].value_or(false)) restarted.push_back(due[i]);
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
