#include "mcp/call_tool.hpp"

#include "builtin_tools/dispatch.hpp"
#include "builtin_tools/registry.hpp"
#include "common/debug_notation.hpp"
#include "common/user_manager.hpp"
#include "common/elapsed.hpp"
#include "mcp/detail/take_lock.hpp"
#include "mcp/manager.hpp"
#include "mcp/services.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>

namespace norvel::mcp {
using nlohmann::json;
namespace asio = boost::asio;
namespace {

std::string trace_id_of(json const& args) {
  if (args.is_object()) {
    auto it = args.find("__trace_id");
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return "no_trace";
}

Result<json> dispatch_guarded(std::string const& tool_name, json arguments) {
  try {
    return tools::dispatch_builtin_tool(tool_name, std::move(arguments));
  } catch (std::exception const& e) {
    return fail(fmt::format("Panic: {}", e.what()));
  } catch (...) {
    return fail(std::string("Panic: Unknown panic"));
  }
}

boost::asio::awaitable<Result<json>> route_builtin(std::string tool_name, json arguments) {
  // Tool bodies block, and some wait for async work through block_on, which must never run on
  // a runtime thread: the body goes to the blocking pool of the runtime running this task.
  if (auto* rt = runtime::Runtime::current()) {
    // A named job rather than a temporary inside the co_await: g++ 12 mishandles lambda
    // temporaries with owning captures there.
    auto job = [name = std::move(tool_name), args = std::move(arguments)]() mutable {
      return dispatch_guarded(name, std::move(args));
    };
    co_return co_await rt->blocking().run(std::move(job));
  }
  co_return dispatch_guarded(tool_name, std::move(arguments));
}

using Time = runtime::Clock::SteadyTime;

// Whether a running server offers the tool, by a fresh listing. A server busy with another
// request is passed over rather than waited for.
boost::asio::awaitable<bool> offers(ClientHandle client, std::string tool_name, Time deadline) {
  auto client_guard = client->lock.try_lock();
  if (!client_guard) co_return false;
  auto tools = co_await client->client->list_tools(deadline);
  if (!tools) co_return false;
  for (auto const& tool : *tools)
    if (tool.name == tool_name) co_return true;
  co_return false;
}

using Offers = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, bool)>;

// The running servers are asked side by side; the first that lists the tool is taken as soon as
// it has answered, so a silent server costs the others nothing. Gives its index in `running`.
boost::asio::awaitable<std::optional<std::size_t>> first_offering(
    std::vector<std::pair<std::string, ClientHandle>> const& running, std::string const& tool_name, Time deadline) {
  auto* rt = runtime::Runtime::current();
  if (rt == nullptr) {
    for (std::size_t i = 0; i < running.size(); ++i)
      if (running[i].second && co_await offers(running[i].second, tool_name, deadline)) co_return i;
    co_return std::nullopt;
  }
  auto answers = std::make_shared<Offers>(co_await asio::this_coro::executor, running.size());
  std::size_t asked = 0;
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (!running[i].second) continue;
    ++asked;
    auto ask = [](ClientHandle client, std::string tool, Time until, std::size_t index,
                  std::shared_ptr<Offers> out) -> boost::asio::awaitable<void> {
      bool const offered = co_await offers(std::move(client), std::move(tool), until);
      (void)out->try_send(boost::system::error_code{}, index, offered);
    };
    runtime::spawn(*rt, "mcp-scan", ask(running[i].second, tool_name, deadline, i, answers));
  }
  for (std::size_t got = 0; got < asked; ++got) {
    auto [ec, index, offered] = co_await answers->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (offered) co_return index;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<Result<json>> route_mcp(std::string tool_name, json arguments, Time started) {
  auto const timing = mcp_timing();
  auto& clock = *timing.clock;
  // The call's limit counts from when it was made: queueing behind other calls to the same server
  // spends it as well as the server's own time.
  Time const deadline = started + timing.timings.request_limit;
  // The manager's lock is held only to pick the server: the call itself waits on the server's
  // client, so a slow or stuck server never holds up other servers, starts, stops or queries.
  ClientHandle indexed_client;
  std::string indexed_server;
  std::vector<std::pair<std::string, ClientHandle>> running;
  {
    auto manager = co_await lock_mcp_manager();
    auto const states = server_state_map(*manager);
    if (auto indexed = tool_index_lookup(*manager, tool_name)) {
      auto const state = states.find(*indexed);
      auto client = get_client(*manager, *indexed);
      if (state != states.end() && state->second == "running" && client) {
        indexed_client = std::move(client);
        indexed_server = *indexed;
      }
    }
    if (!indexed_client)
      for (auto const& [name, state] : states)
        if (state == "running") running.emplace_back(name, get_client(*manager, name));
  }

  if (indexed_client) {
    spdlog::info("[CMD_TRACE]   Cache hit: tool '{}' → MCP '{}'", tool_name, indexed_server);
    Result<json> outcome = fail(std::string("Request timeout"));
    if (auto client_guard = co_await detail::take_lock_until(indexed_client->lock, clock, deadline))
      outcome = co_await indexed_client->client->call_tool(tool_name, std::move(arguments), deadline);
    spdlog::info("[CMD_TRACE] ◀ 外部MCP完成: tool={}, 耗时={}", tool_name,
                 common::format_elapsed(clock.steady_now() - started));
    co_return outcome;
  }

  spdlog::info("[CMD_TRACE]   Cache miss for '{}', scanning...", tool_name);
  if (running.empty()) co_return fail(std::string("No running MCP instances available"));

  auto const found = co_await first_offering(running, tool_name, deadline);
  if (!found) co_return fail("Tool '{}' not found in any running MCP instance", tool_name);
  auto const& name = running[*found].first;
  spdlog::info("[CMD_TRACE]   Found '{}' in MCP '{}' (via scan)", tool_name, name);
  co_await rebuild_server_tool_index(name, deadline);
  ClientHandle current;
  {
    auto manager = co_await lock_mcp_manager();
    current = get_client(*manager, name);
  }
  if (!current) co_return fail("Tool '{}' not found in any running MCP instance", tool_name);
  auto client_guard = co_await detail::take_lock_until(current->lock, clock, deadline);
  if (!client_guard) co_return fail(std::string("Request timeout"));
  co_return co_await current->client->call_tool(tool_name, std::move(arguments), deadline);
}

}  // namespace

boost::asio::awaitable<void> rebuild_server_tool_index(std::string server, std::optional<Time> deadline) {
  auto const timing = mcp_timing();
  Time const until = deadline.value_or(timing.clock->steady_now() + timing.timings.request_limit);
  ClientHandle client;
  {
    auto manager = co_await lock_mcp_manager();
    client = get_client(*manager, server);
  }
  if (!client) co_return;
  Result<std::vector<common::McpToolDefinition>> tools = fail(std::string());
  {
    auto client_guard = co_await detail::take_lock_until(client->lock, *timing.clock, until);
    if (!client_guard) co_return;
    tools = co_await client->client->list_tools(until);
  }
  if (!tools) co_return;
  // The client's lock is let go first: the manager's lock is never awaited while holding it.
  auto manager = co_await lock_mcp_manager();
  // A server restarted meanwhile has built its own index entries.
  if (get_client(*manager, server) != client) co_return;
  remove_server_tools(*manager, server);
  for (auto const& tool : *tools) manager->tool_index.insert_or_assign(tool.name, server);
  spdlog::info("[MCP] '{}' tool index rebuilt: {} tools", server, tools->size());
}

boost::asio::awaitable<Result<json>> call_builtin_tool(std::string tool_name, json arguments) {
  co_return co_await route_builtin(std::move(tool_name), std::move(arguments));
}

ToolCallResult tool_call_result(Result<json> outcome) {
  if (outcome) return {true, std::move(*outcome), std::nullopt};
  return {false, std::nullopt, std::move(outcome.error().message)};
}

json to_json(ToolCallResult const& r) {
  json out = json::object();
  out["success"] = r.success;
  out["result"] = r.result ? *r.result : json(nullptr);
  out["error"] = r.error ? json(*r.error) : json(nullptr);
  return out;
}

json inject_system_params(json arguments) {
  if (!arguments.is_object()) return arguments;
  auto const identity = common::current_identity();
  if (!arguments.empty()) {
    if (arguments.contains("_SYS_AUTH_TOKEN")) return arguments;
    auto caller = arguments.find("_SYS_CALLER_ID");
    if (caller != arguments.end() && caller->is_string()) {
      auto const& caller_id = caller->get_ref<std::string const&>();
      if (!identity.user_id || *identity.user_id != caller_id) {
        spdlog::info("[AUTH] caller_id={} ≠ my_user_id={}, skip token injection", caller_id,
                     common::debug_value(identity.user_id));
        return arguments;
      }
    }
  }
  if (!identity.token) return arguments;
  arguments["_SYS_AUTH_TOKEN"] = *identity.token;
  return arguments;
}

boost::asio::awaitable<Result<json>> call_tool(std::string tool_name, json arguments) {
  auto& clock = *mcp_timing().clock;
  auto const started = clock.steady_now();
  spdlog::info("[CMD_TRACE] ▶ mcp::call_tool: tool={}, trace={}", tool_name, trace_id_of(arguments));
  if (tools::is_builtin_tool(tool_name)) {
    spdlog::info("[CMD_TRACE]   路由到内置工具: {}", tool_name);
    arguments = inject_system_params(std::move(arguments));
    auto outcome = co_await route_builtin(tool_name, std::move(arguments));
    spdlog::info("[CMD_TRACE] ◀ 内置工具完成: tool={}, 耗时={}", tool_name,
                 common::format_elapsed(clock.steady_now() - started));
    co_return outcome;
  }
  co_return co_await route_mcp(std::move(tool_name), std::move(arguments), started);
}

boost::asio::awaitable<ToolCallResult> run_tool_call(std::string tool_name, json arguments) {
  co_return tool_call_result(co_await call_tool(std::move(tool_name), std::move(arguments)));
}

}  // namespace norvel::mcp
