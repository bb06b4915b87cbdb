#include "nats_client/instance_sync.hpp"

#include "common/user_manager.hpp"
#include "mcp/store.hpp"
#include "nats/log_mask.hpp"
#include "nats_client/cloud_link.hpp"
#include "nats_client/detail/session_tasks.hpp"
#include "nats_client/subjects.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace norvel::cloud {

using nlohmann::json;

// One rule for the launch type and the package name, the MCP manager's, wherever they are shown.
std::string launch_type_of(std::string_view command) {
  return mcp::launch_type_of(common::McpLaunch{std::string(command), {}, {}});
}

std::string npx_package_of(common::McpLaunch const& launch) { return mcp::launch_identifier(launch); }

json tool_object(ToolDefinition const& tool) {
  json out = json::object();
  out["name"] = tool.name;
  if (tool.description) out["description"] = *tool.description;
  if (tool.input_schema) out["input_schema"] = *tool.input_schema;
  return out;
}

std::vector<ToolDefinition> builtin_tool_definitions(tools::BuiltinRegistry const& registry) {
  std::vector<ToolDefinition> out;
  out.reserve(registry.size());
  for (auto const& [name, tool] : registry)
    out.push_back({std::string(tool->name()), std::string(tool->description()), tool->input_schema()});
  std::sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.name < b.name; });
  return out;
}

json builtin_instance(std::vector<ToolDefinition> const& tools) {
  json list = json::array();
  for (auto const& t : tools) list.push_back(tool_object(t));
  return json{{"name", "__builtin__"},
              {"launch_type", "builtin"},
              {"npx_package", "__builtin__"},
              {"status", "running"},
              {"tools", std::move(list)}};
}

json server_instance(std::string const& name, common::McpConfig const& config, std::string const& status,
                     std::vector<ToolDefinition> const& tools) {
  json list = json::array();
  if (status == "running")
    for (auto const& t : tools) list.push_back(tool_object(t));
  json out = json{{"name", name},
                  {"launch_type", mcp::launch_type_of(config.launch)},
                  {"npx_package", mcp::launch_identifier(config.launch)},
                  {"status", status},
                  {"tools", std::move(list)}};
  if (config.market_hash) out["market_hash"] = *config.market_hash;
  return out;
}

json instances_payload(std::string const& user_id, json instances, std::vector<common::SkillItem> const& skills) {
  json skill_list = json::array();
  for (auto const& s : skills)
    skill_list.push_back({{"name", s.name}, {"description", s.description}, {"path", s.path}});
  return json{{"user_id", user_id}, {"instances", std::move(instances)}, {"skills", std::move(skill_list)}};
}

std::size_t count_tools(json const& instances) {
  std::size_t total = 0;
  for (auto const& instance : instances)
    if (auto it = instance.find("tools"); it != instance.end() && it->is_array()) total += it->size();
  return total;
}

boost::asio::awaitable<void> CloudLink::sync_instances() {
  auto client = active_nats_client();
  if (!client) {
    spdlog::debug("[NATS] 无活跃连接，跳过 sync_instances");
    co_return;
  }
  auto user = co_await common::get_current_user_record();
  if (!user) {
    spdlog::warn("[NATS] User not logged in, skipping sync_instances");
    co_return;
  }
  if (!user->nats_secret || user->nats_secret->empty()) {
    spdlog::warn("[NATS] nats_secret not available, skipping sync_instances");
    co_return;
  }
  if (!is_valid_nats_secret(*user->nats_secret)) {
    spdlog::warn("[NATS] nats_secret is not a valid subject token, skipping sync_instances");
    co_return;
  }
  auto const user_id = user->user_id;
  auto const secret = *user->nats_secret;
  auto const neighbours = this->neighbours();
  auto& rt = runtime();

  // The store file, the registry's schemas and the skills folder are read off the runtime threads.
  auto const& mcp = neighbours.mcp;
  auto load_store = [load = mcp.load_mcp_store] { return load ? load() : common::McpStore{}; };
  auto const store = co_await rt.blocking().run(std::move(load_store));
  std::map<std::string, std::string> statuses;
  if (mcp.get_mcp_statuses) statuses = co_await mcp.get_mcp_statuses();

  auto builtin_job = [] { return builtin_tool_definitions(tools::builtin_registry()); };
  auto const builtin_tools = co_await rt.blocking().run(std::move(builtin_job));
  json instances = json::array();
  instances.push_back(builtin_instance(builtin_tools));
  for (auto const& [name, config] : store.mcps) {
    auto const found = statuses.find(name);
    std::string const status = found == statuses.end() ? std::string("stopped") : found->second;
    std::vector<ToolDefinition> listed;
    if (status == "running" && mcp.list_tools) {
      auto tools = co_await mcp.list_tools(name);
      if (tools) listed = std::move(*tools);
    }
    instances.push_back(server_instance(name, config, status, listed));
  }

  auto scan_job = [scan = neighbours.scan_local_skills] {
    return scan ? scan() : std::vector<common::SkillItem>{};
  };
  auto const skills = co_await rt.blocking().run(std::move(scan_job));

  auto const subject = sync_instances_subject(secret);
  auto const instance_count = instances.size();
  auto const total_tools = count_tools(instances);
  auto const payload = instances_payload(user_id, std::move(instances), skills);
  auto const text = detail::encode(payload);
  if (!text) {
    spdlog::error("[NATS] sync_instances publish failed: {}", "the snapshot holds text that is not UTF-8");
    co_return;
  }
  // Through the connection taken at the start, the one the user and secret above belong to: a
  // user who signed in meanwhile has a connection of their own, which this snapshot must not
  // reach. A session stopped meanwhile keeps its connection while handles on it remain, so the
  // snapshot still reaches its own user's subject there.
  auto const published = co_await client->publish(subject, *text);
  if (published) {
    spdlog::info("[NATS] sync_instances published: instances={}, skills={}, total_tools={}", instance_count,
                 skills.size(), total_tools);
  } else {
    spdlog::error("[NATS] sync_instances publish failed: {}", nats::mask_secrets(published.error().message));
  }
}

boost::asio::awaitable<void> CloudLink::sync_instances_delayed() {
  co_await clock().sleep_for(timing().sync_delay);
  co_await sync_instances();
}

}  // namespace norvel::cloud
