// Run-time MCP records: the outcome of a server's latest start or stop (status.json) and one
// tool as a server announces it.
#pragma once

#include "common/json_binding.hpp"
#include "common/json_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvel::common {

struct McpRuntimeStatus {
  std::string phase;  // "spawning", "handshaking", "running", "stopped"
  bool ok = false;
  std::optional<uint32_t> pid;
  std::size_t tools_count = 0;
  std::vector<std::string> tools;
  std::optional<std::string> error;
  std::optional<std::string> stderr_tail;
  int64_t updated_at = 0;  // milliseconds since 1970

  bool operator==(McpRuntimeStatus const&) const = default;
};

// Read from a tool listing's free value; never written in this form.
struct McpToolDefinition {
  std::string name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> input_schema;  // "inputSchema" on the wire
};

Result<void> read_value(JsonNode const& node, McpRuntimeStatus& out);
Result<void> read_value(JsonNode const& node, McpToolDefinition& out);

void to_json(OrderedJson& j, McpRuntimeStatus const& v);

}  // namespace norvel::common
