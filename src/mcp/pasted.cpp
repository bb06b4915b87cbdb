/*
 * Turns pasted JSON text into previews of launch entries or into one stored server configuration.
 * Text is parsed first, then split into key and value pairs, and a chosen value is checked and
 * reduced to command, arguments and environment. The preview functions describe that result, while
 * the add path builds a configuration from it. Only the add command changes shared state: it
 * registers the server under the manager's lock, then saves it, then publishes.
 */
#include "mcp/pasted.hpp"

#include "common/json_node.hpp"
#include "common/utf8.hpp"
#include "mcp/publication.hpp"
#include "mcp/manager.hpp"
#include "mcp/store.hpp"

namespace norvel::mcp {
using nlohmann::json;

namespace {

Result<json> read_text(std::string const& text) {
  auto node = common::parse_json(text);
  if (!node) return fail("Invalid JSON: {}", node.error().message);
  return common::to_free_value(*node);
}

// Matches exactly three letters in either case, so "CMD" counts but "cmd.exe" or a full path does
// not and keeps its "/c".
bool is_cmd(std::string const& command) {
  if (command.size() != 3) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(command[0]) == 'c' && lower(command[1]) == 'm' && lower(command[2]) == 'd';
}

McpInstallInfo describe(std::string const& key, McpPastedEntry const& entry) {
  common::McpLaunch launch{entry.command, entry.args, {}};
  McpInstallInfo info;
  info.launch_type = launch_type_of(launch);
  info.identifier = launch_identifier(launch);
  info.name = key.empty() ? server_name_from_package(info.identifier) : key;
  info.requires_install = false;
  // Only the variable names reach the preview; their values stay out of it.
  for (auto const& [k, v] : entry.env) info.env_keys.push_back(k);
  return info;
}

}  // namespace

std::vector<std::pair<std::string, json>> find_mcp_entries(json const& value) {
  std::vector<std::pair<std::string, json>> out;
  if (!value.is_object() || value.empty()) return out;
  // An "mcpServers" object settles the result even when empty: {"mcpServers":{}} gives no entries.
  // Its members pass unfiltered, so one without a command fails later in parse_mcp_entry, whereas
  // the last loop skips such members.
  if (auto servers = value.find("mcpServers"); servers != value.end() && servers->is_object()) {
    for (auto const& [key, entry] : servers->items()) out.emplace_back(key, entry);
    return out;
  }
  if (value.contains("command")) {
    out.emplace_back("", value);
    return out;
  }
  for (auto const& [key, entry] : value.items())
    if (entry.is_object() && entry.contains("command")) out.emplace_back(key, entry);
  return out;
}

Result<McpPastedEntry> parse_mcp_entry(json const& value) {
  if (!value.is_object()) return fail(std::string("Missing 'command' field"));
  auto command = value.find("command");
  if (command == value.end() || !command->is_string()) return fail(std::string("Missing 'command' field"));
  McpPastedEntry entry;
  entry.command = command->get<std::string>();
  // A missing or wrongly typed "args" or "env" is no error; it leaves the field empty.
  if (auto args = value.find("args"); args != value.end() && args->is_array())
    for (auto const& a : *args)
      if (a.is_string()) entry.args.push_back(a.get<std::string>());
  if (auto env = value.find("env"); env != value.end() && env->is_object())
    for (auto const& [k, v] : env->items())
      if (v.is_string()) entry.env.emplace(k, v.get<std::string>());
  // Command "cmd" with ["/c","npx","-y","pkg"] becomes "npx" with ["-y","pkg"]. A lone "/c" has
  // nothing to unwrap and stays.
  if (is_cmd(entry.command) && entry.args.size() >= 2 && entry.args[0].size() == 2 && entry.args[0][0] == '/' &&
      (entry.args[0][1] == 'c' || entry.args[0][1] == 'C')) {
    // Copied before the erase, which removes this argument too.
    entry.command = entry.args[1];
    entry.args.erase(entry.args.begin(), entry.args.begin() + 2);
  }
  return entry;
}

std::string server_name_from_package(std::string_view identifier) {
  std::string rest(identifier);
  if (rest.size() > 1 && rest.find('@', 1) != std::string::npos) rest.resize(rest.rfind('@'));
  std::string last;
  std::size_t from = 0;
  // Keeps the last non-empty piece, so "a/b/" gives "b". After a trailing slash `from` equals the
  // size, which substr still accepts.
  while (from <= rest.size()) {
    auto const slash = rest.find('/', from);
    auto const piece = rest.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (!piece.empty()) last = piece;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  std::string name = last.empty() ? rest : last;
  // Cuts at the first dot, so "server.v2.js" gives "server" and a name starting with a dot ends up
  // empty.
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  name.erase(0, name.find_first_not_of('@') == std::string::npos ? name.size() : name.find_first_not_of('@'));
  return name;
}

Result<McpInstallInfo> parse_mcp_json(std::string const& text) {
  auto value = read_text(text);
  if (!value) return value.error();
  auto entries = find_mcp_entries(*value);
  if (entries.empty()) return fail(std::string("Cannot find MCP entry in JSON"));
  // The front entry has the smallest key, not the earliest place in the text, because the JSON
  // object sorts its keys. Later entries are not checked.
  auto entry = parse_mcp_entry(entries.front().second);
  if (!entry) return entry.error();
  return describe(entries.front().first, *entry);
}

Result<std::vector<McpInstallInfo>> parse_mcp_json_batch(std::string const& text) {
  auto value = read_text(text);
  if (!value) return value.error();
  auto entries = find_mcp_entries(*value);
  if (entries.empty()) return fail(std::string("Cannot find any MCP entries in JSON"));
  std::vector<McpInstallInfo> out;
  for (auto const& [key, raw] : entries) {
    auto entry = parse_mcp_entry(raw);
    if (!entry) return entry.error();
    out.push_back(describe(key, *entry));
  }
  return out;
}

Result<common::McpConfig> parse_add_mcp_json(std::string const& name, std::string const& text) {
  auto value = read_text(text);
  if (!value) return value.error();
  json chosen;
  // Tested before the map, so here a top-level "command" wins over "mcpServers".
  if (value->is_object() && value->contains("command")) {
    chosen = *value;
  } else {
    auto entries = find_mcp_entries(*value);
    if (entries.empty()) return fail("Cannot find MCP entry '{}' in JSON", name);
    // The fallback when no key equals `name`; the configuration is named `name` either way.
    chosen = entries.front().second;
    for (auto const& [key, raw] : entries)
      if (key == name) chosen = raw;
  }
  auto entry = parse_mcp_entry(chosen);
  if (!entry) return entry.error();
  // Checked after "cmd /c" is unwrapped, so a blank wrapped command is refused too. The previews
  // let a blank command through.
  if (common::is_blank(entry->command)) return fail(std::string("command 不能为空"));
  common::McpConfig config;
  config.name = name;
  config.launch = common::McpLaunch{entry->command, entry->args, {}};
  config.env = entry->env;
  config.auto_start = true;
  config.is_builtin = false;
  return config;
}

boost::asio::awaitable<Result<void>> add_mcp_cmd(std::string name, std::string text) {
  // Looks at the store before parsing, so a taken name is reported even when the text is invalid.
  if (mcp_store_get(load_mcp_store(), name)) co_return fail("MCP '{}' already exists", name);
  auto config = parse_add_mcp_json(name, text);
  if (!config) co_return config.error();
  {
    // Registering first lets a name taken in the manager end the call before the store is touched.
    // The block releases the lock before saving.
    auto manager = co_await lock_mcp_manager();
    if (auto registered = register_server(*manager, *config); !registered) co_return registered.error();
  }
  auto saved = update_mcp_store([&](common::McpStore& store) {
    mcp_store_upsert(store, *config);
    return true;
  });
  if (!saved) co_return fail("Failed to save config: {}", saved.error().message);
  publish_instances_now();
  co_return ok();
}

}  // namespace norvel::mcp
