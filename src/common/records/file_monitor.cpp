/*
 * Reads stored monitor configurations and the page's two requests from JSON, and writes the stored
 * form back. Both requests share one field list, which lacks the id and the two timestamps that a
 * stored record must have. Member names are spelled out separately for reading and writing, so a
 * renamed or added field has to change in both places.
 */
#include "common/records/file_monitor.hpp"

namespace norvel::common {

Result<void> read_value(JsonNode const& node, MonitorConfig& out) {
  return StructReader(node, "MonitorConfig")
      .required("id", out.id)
      .required("name", out.name)
      .required("monitor_path", out.monitor_path)
      .required("file_types", out.file_types)
      .required("flow_id", out.flow_id)
      .required("flow_type", out.flow_type)
      .optional("variable_name", out.variable_name)
      .required("enabled", out.enabled)
      .required("created_at", out.created_at)
      .required("updated_at", out.updated_at)
      .read();
}

namespace {

// Takes the common base so one chain fills either request type; name is the only thing that
// differs between the two callers.
Result<void> read_request(JsonNode const& node, std::string_view name, MonitorConfigFields& out) {
  return StructReader(node, name)
      .required("name", out.name)
      .required("monitor_path", out.monitor_path)
      .required("file_types", out.file_types)
      .required("flow_id", out.flow_id)
      .required("flow_type", out.flow_type)
      .optional("variable_name", out.variable_name)
      .required("enabled", out.enabled)
      .read();
}

}  // namespace

Result<void> read_value(JsonNode const& node, CreateMonitorConfigRequest& out) {
  return read_request(node, "CreateMonitorConfigRequest", out);
}

Result<void> read_value(JsonNode const& node, UpdateMonitorConfigRequest& out) {
  return read_request(node, "UpdateMonitorConfigRequest", out);
}

// One result covers the whole array: the caller gets the full list or an error, not a partial
// list.
Result<std::vector<MonitorConfig>> read_monitor_configs(std::string_view text) {
  return read_json_text<std::vector<MonitorConfig>>(text);
}

void to_json(OrderedJson& j, MonitorConfig const& v) {
  // Starts from an empty object; the assignments below then fix the member order, since an ordered
  // object keeps insertion order.
  j = OrderedJson::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["monitor_path"] = v.monitor_path;
  j["file_types"] = v.file_types;
  j["flow_id"] = v.flow_id;
  j["flow_type"] = v.flow_type;
  j["variable_name"] = optional_json(v.variable_name);
  j["enabled"] = v.enabled;
  j["created_at"] = v.created_at;
  j["updated_at"] = v.updated_at;
}

}  // namespace norvel::common
