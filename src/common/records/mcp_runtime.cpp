/*
 * Maps the run-time MCP records to and from JSON. Each reader is one StructReader chain, and the
 * status writer sets the same eight keys that its reader names.
 */
#include "common/records/mcp_runtime.hpp"

namespace norvel::common {

Result<void> read_value(JsonNode const& node, McpRuntimeStatus& out) {
  return StructReader(node, "McpRuntimeStatus")
      .required("phase", out.phase)
      .required("ok", out.ok)
      .optional("pid", out.pid)
      .defaulted("tools_count", out.tools_count)
      .defaulted("tools", out.tools)
      .optional("error", out.error)
      .optional("stderr_tail", out.stderr_tail)
      .required("updated_at", out.updated_at)
      .read();
}

Result<void> read_value(JsonNode const& node, McpToolDefinition& out) {
  return StructReader(node, "McpToolDefinition")
      .required("name", out.name)
      .optional("description", out.description)
      .optional("inputSchema", out.input_schema)
      .read();
}

void to_json(OrderedJson& j, McpRuntimeStatus const& v) {
  j = OrderedJson::object();
  j["phase"] = v.phase;
  j["ok"] = v.ok;
  // The key is assigned whether or not a pid is held, as with error and stderr_tail.
  j["pid"] = optional_json(v.pid);
  // Taken from its own field, not from tools.size(), so code that fills the record sets both.
  j["tools_count"] = v.tools_count;
  j["tools"] = v.tools;
  j["error"] = optional_json(v.error);
  j["stderr_tail"] = optional_json(v.stderr_tail);
  j["updated_at"] = v.updated_at;
}

}  // namespace norvel::common
