#include "nats_client/instance_sync.hpp"

#include "common/user_manager.hpp"
#include "mcp/store.hpp"
#include "nats/log_mask.hpp"
#include "nats_client/cloud_link.hpp"
#include "nats_client/detail/session_tasks.hpp"
#include "nats_client/subjects.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <numeric>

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

namespace {

// The length of a JSON text as dump() writes it, counted without writing it, and only up to
// `cap`: past that it gives cap + 1, however long the text, so that a tool with a schema of
// megabytes costs no more to measure than the bound it cannot fit in.
std::size_t text_bytes(json const& value, std::size_t cap) {
  auto string_bytes = [](std::string const& text) {
    std::size_t n = 2;
    for (unsigned char c : text) {
      if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
        n += 2;
      else if (c < 0x20)
        n += 6;
      else
        ++n;
    }
    return n;
  };
  std::size_t n = 0;
  switch (value.type()) {
    case json::value_t::string: n = string_bytes(value.get_ref<std::string const&>()); break;
    case json::value_t::object:
      n = 2 + (value.empty() ? 0 : value.size() - 1);
      for (auto const& [key, member] : value.items()) {
        if (n > cap) break;
        n += string_bytes(key) + 1 + text_bytes(member, cap - std::min(cap, n));
      }
      break;
    case json::value_t::array:
      n = 2 + (value.empty() ? 0 : value.size() - 1);
      for (auto const& element : value) {
        if (n > cap) break;
        n += text_bytes(element, cap - std::min(cap, n));
      }
      break;
    default: n = value.dump().size(); break;
  }
  return std::min(n, cap + 1);
}

// Room for the marker of a cut instance: `,"tools_omitted":` and a count.
constexpr std::size_t marker_bytes = 40;

// What a publication keeps below the server's limit, for the protocol's own bytes.
constexpr std::size_t publication_slack_bytes = 4096;

}  // namespace

std::vector<CutListing> fit_tool_listings(json& payload, std::size_t limit) {
  std::vector<CutListing> cuts;
  auto instances = payload.find("instances");
  if (instances == payload.end() || !instances->is_array()) return cuts;
  struct Listing {
    json* tools;
    std::vector<std::size_t> sizes;
    std::size_t bytes = 0;
  };
  std::vector<Listing> listings;
  std::size_t listed_bytes = 0;
  for (auto& instance : *instances) {
    auto tools = instance.find("tools");
    if (tools == instance.end() || !tools->is_array() || tools->empty()) continue;
    // Measured only as far as the bound reaches: a listing longer than that is cut anyway, and
    // what lies beyond it is left out unmeasured.
    // A tool that alone is over the bound can never be kept: it is passed over, and does not end
    // the measuring of the ones after it.
    Listing l{&*tools, {}, 0};
    for (auto const& tool : *tools) {
      if (l.bytes > limit) break;
      l.sizes.push_back(text_bytes(tool, limit) + 1);
      if (l.sizes.back() <= limit) l.bytes += l.sizes.back();
    }
    if (l.sizes.size() < tools->size() || l.bytes < std::accumulate(l.sizes.begin(), l.sizes.end(), std::size_t{0}))
      l.bytes = std::max(l.bytes, limit + 1);
    listed_bytes += l.bytes;
    listings.push_back(std::move(l));
  }
  // The payload without its tools: every list emptied for the count, then given back.
  std::vector<json> kept;
  kept.reserve(listings.size());
  for (auto& l : listings) {
    kept.push_back(std::move(*l.tools));
    *l.tools = json::array();
  }
  std::size_t const frame = payload.dump().size() + marker_bytes * listings.size();
  for (std::size_t i = 0; i < listings.size(); ++i) *listings[i].tools = std::move(kept[i]);
  if (frame + listed_bytes <= limit) return cuts;

  // Each listing gets a share of what is left; one smaller than its share leaves the rest to the
  // others, so a small server is never cut because another lists without end.
  std::size_t budget = limit > frame ? limit - frame : 0;
  std::vector<std::size_t> order(listings.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return listings[a].bytes < listings[b].bytes; });
  std::vector<std::size_t> share(listings.size(), 0);
  for (std::size_t k = 0; k < order.size(); ++k) {
    auto const left = order.size() - k;
    auto& l = listings[order[k]];
    share[order[k]] = std::min(l.bytes, budget / left);
    budget -= share[order[k]];
  }

  for (auto& instance : *instances) {
    auto tools = instance.find("tools");
    if (tools == instance.end()) continue;
    auto const it = std::find_if(listings.begin(), listings.end(), [&](auto const& l) { return l.tools == &*tools; });
    if (it == listings.end()) continue;
    auto const index = static_cast<std::size_t>(it - listings.begin());
    if (share[index] >= it->bytes && it->sizes.size() == tools->size()) continue;
    // In the server's order, each tool that still fits its share; one too large is passed over
    // so that the smaller ones after it are still offered.
    json out = json::array();
    std::size_t used = 0;
    for (std::size_t j = 0; j < it->sizes.size(); ++j) {
      if (used + it->sizes[j] > share[index]) continue;
      used += it->sizes[j];
      out.push_back(std::move((*tools)[j]));
    }
    auto const listed = tools->size();
    auto const omitted = listed - out.size();
    *tools = std::move(out);
    instance["tools_omitted"] = omitted;
    cuts.push_back({instance.value("name", std::string()), listed, omitted});
  }
  return cuts;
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
  auto builtin_tools = co_await rt.blocking().run(std::move(builtin_job));
  std::vector<std::pair<std::string, std::vector<ToolDefinition>>> listings;
  for (auto const& [name, config] : store.mcps) {
    auto const found = statuses.find(name);
    std::vector<ToolDefinition> listed;
    if (found != statuses.end() && found->second == "running" && mcp.list_tools) {
      auto tools = co_await mcp.list_tools(name);
      if (tools) listed = std::move(*tools);
    }
    listings.emplace_back(name, std::move(listed));
  }

  // The snapshot is built, cut to its bound and written off the runtime threads: a server listing
  // without end makes it tens of megabytes, and the link's reading goes on meanwhile.
  auto const limit = std::min(client->max_payload(), timing().max_publication_bytes);
  auto const bound = limit - std::min(limit, publication_slack_bytes);
  struct Snapshot {
    std::optional<std::string> text;
    std::size_t instances = 0;
    std::size_t skills = 0;
    std::size_t tools = 0;
    std::vector<CutListing> cuts;
  };
  auto build_job = [&store, &statuses, &listings, &builtin_tools, bound,
                    scan = neighbours.scan_local_skills, user_id]() mutable {
    Snapshot out;
    json instances = json::array();
    instances.push_back(builtin_instance(builtin_tools));
    std::size_t i = 0;
    for (auto const& [name, config] : store.mcps) {
      auto const found = statuses.find(name);
      std::string const status = found == statuses.end() ? std::string("stopped") : found->second;
      instances.push_back(server_instance(name, config, status, listings[i++].second));
    }
    listings.clear();
    auto const skills = scan ? scan() : std::vector<common::SkillItem>{};
    out.instances = instances.size();
    out.skills = skills.size();
    auto payload = instances_payload(user_id, std::move(instances), skills);
    out.cuts = fit_tool_listings(payload, bound);
    out.tools = count_tools(payload["instances"]);
    out.text = detail::encode(payload);
    return out;
  };
  auto const snapshot = co_await rt.blocking().run(std::move(build_job));
  auto const instance_count = snapshot.instances;
  auto const total_tools = snapshot.tools;
  for (auto const& cut : snapshot.cuts)
    spdlog::warn("[NATS] sync_instances: '{}' lists {} tools, {} of them are left out of the publication to keep it "
                 "within {} bytes",
                 cut.server, cut.listed, cut.omitted, bound);
  auto const subject = sync_instances_subject(secret);
  auto const& text = snapshot.text;
  if (!text) {
    spdlog::error("[NATS] sync_instances publish failed: {}", "the snapshot holds text that is not UTF-8");
    co_return;
  }
  if (text->size() > bound) {
    spdlog::error("[NATS] sync_instances publish failed: the snapshot takes {} bytes without its tools, over {}",
                  text->size(), bound);
    co_return;
  }
  // Through the connection taken at the start, the one the user and secret above belong to: a
  // user who signed in meanwhile has a connection of their own, which this snapshot must not
  // reach. A session stopped meanwhile keeps its connection while handles on it remain, so the
  // snapshot still reaches its own user's subject there.
  auto const published = co_await client->publish(subject, *text);
  if (published) {
    spdlog::info("[NATS] sync_instances published: instances={}, skills={}, total_tools={}", instance_count,
                 snapshot.skills, total_tools);
  } else {
    spdlog::error("[NATS] sync_instances publish failed: {}", nats::mask_secrets(published.error().message));
  }
}

boost::asio::awaitable<void> CloudLink::sync_instances_delayed() {
  co_await clock().sleep_for(timing().sync_delay);
  co_await sync_instances();
}

}  // namespace norvel::cloud
