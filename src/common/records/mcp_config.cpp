/*
 * Reads and writes the MCP server records, which nest: a store holds named configurations, and
 * each configuration holds a launch. The outer functions hand inner records to the overloads for
 * those types, so a change to the launch form reaches the configuration and the store as well. The
 * manifest is only read here.
 */
#include "common/records/mcp_config.hpp"

namespace norvel::common {

Result<void> read_value(JsonNode const& node, McpLaunch& out) {
  return StructReader(node, "McpLaunch")
      .required("command", out.command)
      .defaulted("args", out.args)
      .defaulted("env", out.env)
      .read();
}

Result<void> read_value(JsonNode const& node, McpConfig& out) {
  return StructReader(node, "McpConfig")
      .required("name", out.name)
      .optional("display_name", out.display_name)
      .required("launch", out.launch)
      .defaulted("env", out.env)
      .required("auto_start", out.auto_start)
      .defaulted("is_builtin", out.is_builtin)
      .optional("market_hash", out.market_hash)
      .read();
}

Result<void> read_value(JsonNode const& node, McpStore& out) {
  return StructReader(node, "McpStore").required("mcps", out.mcps).read();
}

Result<void> read_value(JsonNode const& node, McpManifest& out) {
  return StructReader(node, "McpManifest")
      .required("name", out.name)
      .optional("display_name", out.display_name)
      .optional("version", out.version)
      .optional("description", out.description)
      .required("launch", out.launch)
      .defaulted("env_schema", out.env_schema)
      .read();
}

void to_json(OrderedJson& j, McpLaunch const& v) {
  j = OrderedJson::object();
  j["command"] = v.command;
  j["args"] = v.args;
  j["env"] = v.env;
}

void to_json(OrderedJson& j, McpConfig const& v) {
  j = OrderedJson::object();
  j["name"] = v.name;
  j["display_name"] = optional_json(v.display_name);
  // Converted by the McpLaunch overload above, giving an object with command, args and env.
  j["launch"] = v.launch;
  // Stays apart from launch.env: a variable set in both is written twice, once at each level.
  j["env"] = v.env;
  j["auto_start"] = v.auto_start;
  j["is_builtin"] = v.is_builtin;
  j["market_hash"] = optional_json(v.market_hash);
}

void to_json(OrderedJson& j, McpStore const& v) {
  j = OrderedJson::object();
  // Set before the loop so that a store without servers still writes {"mcps":{}}, keeping the
  // member its reader requires.
  j["mcps"] = OrderedJson::object();
  for (auto const& [name, config] : v.mcps) j["mcps"][name] = config;
}

}  // namespace norvel::common
