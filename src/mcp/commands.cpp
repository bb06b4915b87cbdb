/*
 * Answers the pages' commands by combining the stored configuration, the manager of running
 * servers and the installer. Two locks matter: the manager's guards looking up, starting and
 * stopping servers, and each client's own lock covers one operation on that server. Listing and
 * tool calls copy client handles out under the manager's lock and let it go before touching a
 * client, so a slow server does not hold up the other commands. Both install commands only queue a
 * detached task, so their success says nothing about how the install ends.
 */
#include "mcp/commands.hpp"

#include "builtin_tools/registry.hpp"
#include "common/debug_notation.hpp"
#include "downloader/downloader.hpp"
#include "mcp/detail/side_by_side.hpp"
#include "mcp/detail/take_lock.hpp"
#include "mcp/publication.hpp"
#include "mcp/installer.hpp"
#include "mcp/manager.hpp"
#include "mcp/process.hpp"
#include "mcp/services.hpp"
#include "mcp/store.hpp"
#include "mcp/supervision.hpp"

#include <spdlog/spdlog.h>

namespace norvel::mcp {
using nlohmann::json;

namespace {

// Counts a running server's tools for the list: only a free client is asked, and not for long.
// The listing ends by its deadline rather than by being cut off, which could leave half a line
// in the server's input.
boost::asio::awaitable<std::uint64_t> count_tools(ClientHandle client, runtime::Clock::SteadyTime deadline) {
  // A client busy with another operation is not waited for and counts as 0 tools, as does one
  // whose listing fails or passes the deadline.
  auto guard = client->lock.try_lock();
  if (!guard) co_return 0;
  auto tools = co_await client->client->list_tools(deadline);
  co_return tools ? tools->size() : 0;
}

// The name is taken by value because the task outlives the command that queued it. The result of
// the stop is ignored, so a server that could not be stopped does not keep the start from being
// tried.
boost::asio::awaitable<void> install_mcp_task(std::string name) {
  auto manager = co_await lock_mcp_manager();
  (void)co_await stop_mcp(*manager, name);
  // Nobody awaits this task's outcome, so a failed start shows only in the log, and the instances
  // are synchronised either way.
  if (auto started = co_await start_mcp(manager, name); !started)
    spdlog::error("[MCP] install_mcp_cmd start failed for '{}': {}", name, started.error().message);
  manager.unlock();
  co_await mcp_services().sync_instances();
}

boost::asio::awaitable<void> install_market_task(McpInstallRequest request, bool created_window) {
  auto const services = mcp_services();
  // Only a newly created window is waited for, before the install begins; one that was already
  // open has loaded its page earlier.
  if (created_window) {
    spdlog::info("[MCP] 新创建 MCP 窗口，等待前端 ready...");
    co_await services.host->wait_for_window_ready("mcp:window-ready", services.timings.window_ready_seconds);
  }
  co_await install_from_url(std::move(request));
}

}  // namespace

boost::asio::awaitable<std::vector<McpServerListItem>> list_mcps_cmd() {
  auto const store = load_mcp_store();
  std::map<std::string, std::string> statuses;
  // These handles share ownership, so a client stays valid through the counting even if its server
  // is stopped once the manager's lock is gone.
  std::map<std::string, ClientHandle> clients;
  {
    auto manager = co_await lock_mcp_manager();
    register_configured_servers(*manager, store);
    statuses = mcp_status_texts(*manager);
    for (auto const& [name, status] : statuses)
      if (status == "running")
        if (auto client = get_client(*manager, name)) clients.emplace(name, std::move(client));
  }
  auto const timing = mcp_timing();
  // One point in time serves all the counts, so the limit does not grow with the number of
  // servers.
  auto const deadline = timing.clock->steady_now() + timing.timings.tool_count_limit;
  // The running servers are counted side by side: the list waits for the slowest, at most the
  // counting limit, not for their sum.
  std::vector<std::string> counted;
  std::vector<boost::asio::awaitable<std::uint64_t>> counts;
  for (auto const& [name, client] : clients) {
    counted.push_back(name);
    counts.push_back(count_tools(client, deadline));
  }
  auto tallies = co_await detail::side_by_side("mcp-count-tools", std::move(counts));
  std::map<std::string, std::uint64_t> tool_counts;
  // Tallies come back in the order of the counts, so index i pairs each with its name; a count
  // without a value becomes 0.
  for (std::size_t i = 0; i < counted.size(); ++i) tool_counts.emplace(counted[i], tallies[i].value_or(0));
  std::vector<McpServerListItem> items;
  items.push_back(McpServerListItem{builtin_server_name, std::string("内置工具"), "builtin", "running", "not_required",
                                    true, tools::builtin_registry().size()});
  // Rows follow the store, not the manager: a server known only to the manager gets no row, and a
  // stored one without a status reads "stopped".
  for (auto const& [name, config] : store.mcps) {
    McpServerListItem item;
    item.name = name;
    item.display_name = config.display_name;
    item.launch_type = launch_type_of(config.launch);
    auto status = statuses.find(name);
    item.state = status == statuses.end() ? "stopped" : status->second;
    item.install_status = read_runtime_status(name);
    item.is_builtin = config.is_builtin;
    if (auto count = tool_counts.find(name); count != tool_counts.end()) item.tool_count = count->second;
    items.push_back(std::move(item));
  }
  co_return items;
}

boost::asio::awaitable<std::map<std::string, std::string>> get_mcp_status_cmd() {
  co_return co_await get_mcp_statuses();
}

boost::asio::awaitable<Result<std::vector<McpToolInfo>>> list_mcp_tools_cmd(std::string name) {
  co_return co_await list_tools(std::move(name));
}

boost::asio::awaitable<Result<json>> call_mcp_tool_cmd(std::string name, std::string tool_name, json args) {
  // Either condition is enough, and this path needs neither the manager nor a client, so built-in
  // tools work with no server running.
  if (name == builtin_server_name || tools::is_builtin_tool(tool_name)) {
    args = inject_system_params(std::move(args));
    co_return co_await call_builtin_tool(std::move(tool_name), std::move(args));
  }
  auto const timing = mcp_timing();
  // The call's limit counts from now, a wait for a server busy with other calls included.
  auto const deadline = timing.clock->steady_now() + timing.timings.request_limit;
  ClientHandle client;
  {
    auto manager = co_await lock_mcp_manager();
    client = get_client(*manager, name);
  }
  if (!client) co_return fail("MCP client '{}' not available", name);
  // The same deadline bounds the wait for the lock and the call after it: with a limit of 30
  // seconds, 10 spent queueing leave 20 for the reply. The guard lives until the call has
  // finished.
  auto client_guard = co_await detail::take_lock_until(client->lock, *timing.clock, deadline);
  if (!client_guard) co_return fail(std::string("Request timeout"));
  co_return co_await client->client->call_tool(std::move(tool_name), std::move(args), deadline);
}

boost::asio::awaitable<Result<void>> start_mcp_cmd(std::string name) {
  // An unknown name fails here, before the manager's lock is waited for.
  if (!mcp_store_get(load_mcp_store(), name)) co_return fail("MCP '{}' not found in config", name);
  auto manager = co_await lock_mcp_manager();
  auto started = co_await start_mcp(manager, name);
  // Released ahead of the error check, so both outcomes let the manager go before anything is
  // published.
  manager.unlock();
  if (!started) co_return started.error();
  publish_instances_delayed();
  co_return ok();
}

boost::asio::awaitable<Result<void>> stop_mcp_cmd(std::string name) {
  // The store is not consulted, so a server whose entry has left the store can still be stopped
  // while the manager knows it.
  auto manager = co_await lock_mcp_manager();
  auto stopped = co_await stop_mcp(*manager, name);
  manager.unlock();
  if (!stopped) co_return stopped.error();
  publish_instances_now();
  co_return ok();
}

boost::asio::awaitable<Result<void>> uninstall_mcp_cmd(std::string name) { co_return co_await uninstall_mcp(std::move(name)); }

boost::asio::awaitable<Result<void>> install_mcp_cmd(std::string name) {
  if (!mcp_store_get(load_mcp_store(), name)) co_return fail("MCP '{}' not found", name);
  if (!spawn_detached("mcp-reinstall-" + name, install_mcp_task(name)))
    co_return fail(std::string("not implemented: commands run only on the asynchronous runtime"));
  co_return ok();
}

boost::asio::awaitable<Result<void>> install_market_mcp_cmd(std::string hash, std::string download_url,
                                                            std::map<std::string, std::string> env_vars,
                                                            std::optional<bool> open_window) {
  spdlog::info("[MCP] install_market_mcp_cmd: hash={}, url={}, open_window={}", hash,
               downloader::loggable_url(download_url), common::debug_value(open_window));
  // Checked before the window is opened, so a duplicate install has no visible effect beyond its
  // error.
  for (auto const& [name, config] : load_mcp_store().mcps)
    if (config.market_hash == hash) co_return fail("'{}' 已安装，无需重复安装", config.display_name.value_or(name));
  bool created = false;
  // An absent choice counts as yes. A window that fails to open leaves `created` false, and the
  // install goes ahead without waiting for it.
  if (open_window.value_or(true)) {
    auto opened = mcp_services().host->open_or_focus_window("mcp", "/mcp.html", "MCP 管理", 800, 600);
    created = opened && *opened;
  }
  McpInstallRequest request{.task_id = hash, .url = std::move(download_url), .env_values = std::move(env_vars)};
  if (!spawn_detached("mcp-install-" + hash, install_market_task(std::move(request), created)))
    co_return fail(std::string("not implemented: commands run only on the asynchronous runtime"));
  co_return ok();
}

boost::asio::awaitable<ToolCallResult> forward_mcp_request_cmd(std::string tool_name, json arguments) {
  co_return co_await run_tool_call(std::move(tool_name), std::move(arguments));
}

}  // namespace norvel::mcp
