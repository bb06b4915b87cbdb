/*
 * Turns tool definitions into the manager's own records, by copy or by move, and writes records as
 * JSON objects. Each writer first replaces whatever the target held with an empty object, then
 * assigns its keys in a fixed order.
 */
#include "mcp/records.hpp"

namespace norvel::mcp {

McpToolInfo tool_info_of(common::McpToolDefinition const& tool) {
  return McpToolInfo{tool.name, tool.description, tool.input_schema};
}

std::vector<McpToolInfo> tool_infos_of(std::vector<common::McpToolDefinition> const& tools) {
  std::vector<McpToolInfo> out;
  out.reserve(tools.size());
  for (auto const& t : tools) out.push_back(tool_info_of(t));
  return out;
}

std::vector<McpToolInfo> tool_infos_of(std::vector<common::McpToolDefinition>&& tools) {
  std::vector<McpToolInfo> out;
  out.reserve(tools.size());
  for (auto& t : tools) out.push_back(McpToolInfo{std::move(t.name), std::move(t.description), std::move(t.input_schema)});
  // The moved-from definitions are dropped, so the caller is left with an empty vector rather than
  // entries with hollow names.
  tools.clear();
  return out;
}

void to_json(common::OrderedJson& j, McpToolInfo const& v) {
  j = common::OrderedJson::object();
  j["name"] = v.name;
  // An absent description or schema leaves no key, unlike display_name in the server row, whose
  // key is written either way.
  if (v.description) j["description"] = *v.description;
  if (v.input_schema) j["input_schema"] = common::OrderedJson(*v.input_schema);
}

void to_json(common::OrderedJson& j, McpInstallInfo const& v) {
  j = common::OrderedJson::object();
  j["name"] = v.name;
  j["launch_type"] = v.launch_type;
  j["identifier"] = v.identifier;
  j["requires_install"] = v.requires_install;
  j["env_keys"] = v.env_keys;
}

void to_json(common::OrderedJson& j, McpServerListItem const& v) {
  j = common::OrderedJson::object();
  j["name"] = v.name;
  j["display_name"] = common::optional_json(v.display_name);
  j["launch_type"] = v.launch_type;
  j["state"] = v.state;
  j["install_status"] = v.install_status;
  j["is_builtin"] = v.is_builtin;
  j["tool_count"] = v.tool_count;
}

}  // namespace norvel::mcp
