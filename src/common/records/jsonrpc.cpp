#include "common/records/jsonrpc.hpp"

namespace norvel::common {

Result<void> read_value(JsonNode const& node, JsonRpcError& out) {
  return StructReader(node, "JsonRpcError").required("code", out.code).required("message", out.message).read();
}

Result<void> read_value(JsonNode const& node, JsonRpcResponse& out) {
  return StructReader(node, "JsonRpcResponse")
      .defaulted("jsonrpc", out.jsonrpc)
      .defaulted("id", out.id)
      .optional("result", out.result)
      .optional("error", out.error)
      .read();
}

Result<void> read_value(JsonNode const& node, JsonRpcServerMessage& out) {
  return StructReader(node, "JsonRpcServerMessage")
      .optional("id", out.id)
      .required("method", out.method)
      .optional("params", out.params)
      .read();
}

Result<JsonRpcIncoming> read_jsonrpc_line(std::string_view line) {
  auto node = parse_json(line);
  if (!node) return node.error();
  if (node->kind == JsonNode::Kind::Object && node->find("method")) {
    JsonRpcServerMessage message;
    if (auto r = read_value(*node, message); !r) return r.error();
    return JsonRpcIncoming{std::move(message)};
  }
  // The result, often the largest part of the line, is moved out of the tree rather than copied:
  // any value is a valid result, so the record reader is shown a null in its place. A repeated
  // result stays, for the reader to refuse the line.
  JsonNode result;
  if (node->kind == JsonNode::Kind::Object) {
    JsonMember* only = nullptr;
    int count = 0;
    for (auto& member : node->members)
      if (member.key == "result" && ++count == 1) only = &member;
    if (count == 1) {
      result = std::move(only->value);
      only->value = JsonNode{};
      only->value.start = result.start;
      only->value.end = result.end;
    }
  }
  JsonRpcResponse response;
  if (auto r = read_value(*node, response); !r) return r.error();
  if (result.kind != JsonNode::Kind::Null) response.result = to_free_value(std::move(result));
  return JsonRpcIncoming{std::move(response)};
}

void to_json(OrderedJson& j, JsonRpcRequest const& v) {
  j = OrderedJson::object();
  j["jsonrpc"] = v.jsonrpc;
  j["id"] = v.id;
  j["method"] = v.method;
  if (v.params) j["params"] = OrderedJson(*v.params);
}

std::string jsonrpc_request_line(JsonRpcRequest const& request) {
  // The same text as the ordered record, written around the parameters' own text in one buffer:
  // an ordered copy of them, or their text made apart and then appended, would copy every string
  // in them, a large tool argument included.
  std::string line = "{\"jsonrpc\":";
  line += to_compact_text(nlohmann::json(request.jsonrpc));
  line += ",\"id\":";
  line += std::to_string(request.id);
  line += ",\"method\":";
  line += to_compact_text(nlohmann::json(request.method));
  if (request.params) {
    line += ",\"params\":";
    append_compact_text(*request.params, line);
  }
  line += "}\n";
  return line;
}

}  // namespace norvel::common
