// JSON-RPC 2.0 messages exchanged with MCP server processes, one per line.
#pragma once

#include "common/json_binding.hpp"
#include "common/json_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace norvel::common {

// Written only; "params" is left out when there are none.
struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  uint64_t id = 0;
  std::string method;
  std::optional<nlohmann::json> params;
};

struct JsonRpcError {
  int32_t code = 0;
  std::string message;
};

// Read only. A missing "id" reads as 0, which no request ever uses.
struct JsonRpcResponse {
  std::string jsonrpc;
  uint64_t id = 0;
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;
};

// A request or notification sent by the server: any line that carries "method". It is kept apart
// from responses so it can never complete one of our pending requests.
struct JsonRpcServerMessage {
  std::optional<nlohmann::json> id;  // absent for a notification
  std::string method;
  std::optional<nlohmann::json> params;
};

using JsonRpcIncoming = std::variant<JsonRpcResponse, JsonRpcServerMessage>;

Result<void> read_value(JsonNode const& node, JsonRpcError& out);
Result<void> read_value(JsonNode const& node, JsonRpcResponse& out);
Result<void> read_value(JsonNode const& node, JsonRpcServerMessage& out);

// One line of a server's standard output.
Result<JsonRpcIncoming> read_jsonrpc_line(std::string_view line);

void to_json(OrderedJson& j, JsonRpcRequest const& v);
// The compact text followed by one line feed.
std::string jsonrpc_request_line(JsonRpcRequest const& request);

}  // namespace norvel::common
