// Monitor configurations of the file-monitor plugin: the stored record (one file per user) and
// the two requests the plugins page sends.
#pragma once

#include "common/json_binding.hpp"
#include "common/json_writer.hpp"

#include <optional>
#include <string>
#include <vector>

namespace norvel::common {

struct MonitorConfig {
  std::string id;  // version-4 UUID, lower-case hyphenated
  std::string name;
  std::string monitor_path;
  std::vector<std::string> file_types;
  std::string flow_id;
  std::string flow_type;
  std::optional<std::string> variable_name;
  bool enabled = false;
  std::string created_at;  // RFC 3339 UTC, "+00:00"; taken as plain text when read
  std::string updated_at;

  bool operator==(MonitorConfig const&) const = default;
};

// The seven fields the page sends, for a new configuration or an update.
struct MonitorConfigFields {
  std::string name;
  std::string monitor_path;
  std::vector<std::string> file_types;
  std::string flow_id;
  std::string flow_type;
  std::optional<std::string> variable_name;
  bool enabled = false;

  bool operator==(MonitorConfigFields const&) const = default;
};

struct CreateMonitorConfigRequest : MonitorConfigFields {};
struct UpdateMonitorConfigRequest : MonitorConfigFields {};

Result<void> read_value(JsonNode const& node, MonitorConfig& out);
Result<void> read_value(JsonNode const& node, CreateMonitorConfigRequest& out);
Result<void> read_value(JsonNode const& node, UpdateMonitorConfigRequest& out);

// The text of file_monitor_configs_{user}.json: a JSON array of MonitorConfig.
Result<std::vector<MonitorConfig>> read_monitor_configs(std::string_view text);

void to_json(OrderedJson& j, MonitorConfig const& v);

}  // namespace norvel::common
