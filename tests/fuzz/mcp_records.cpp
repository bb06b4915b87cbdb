// What MCP servers and their packages send: a line of a server's output reads as a server message
// exactly when it carries "method", and a response with the very result it carries; records read
// from a text are written and read back as the same record; pasted server descriptions are read
// without fault.
#include "common/json_binding.hpp"
#include "common/json_writer.hpp"
#include "common/records/jsonrpc.hpp"
#include "common/records/mcp_config.hpp"
#include "common/records/mcp_runtime.hpp"
#include "fuzz_check.hpp"
#include "mcp/pasted.hpp"

#include <string>

using namespace norvel;

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto record = common::read_json_text<T>(text);
  if (!record) return;
  std::string const written = common::to_pretty_text(common::OrderedJson(*record));
  auto again = common::read_json_text<T>(written);
  fuzz::check(bool(again), "a written record does not read", again ? written : again.error().message);
  fuzz::check(*again == *record, "a written record reads as another", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text = fuzz::as_text(data, size);
  // A line that carries "method" is the server's own request or notice and must never be taken
  // for the response to one of ours.
  if (auto line = common::read_jsonrpc_line(text)) {
    auto const value = common::to_free_value(*common::parse_json(text));
    bool const has_method = value.is_object() && value.contains("method");
    fuzz::check(has_method == std::holds_alternative<common::JsonRpcServerMessage>(*line),
                "a line is read as the wrong kind of message", text);
    // The response's result is taken out of the tree without a copy; it must be the line's own.
    if (auto const* response = std::get_if<common::JsonRpcResponse>(&*line)) {
      bool const has_result = value.contains("result") && !value["result"].is_null();
      fuzz::check(response->result.has_value() == has_result, "a response's result is lost or made up", text);
      if (has_result) fuzz::check(*response->result == value["result"], "a response's result is another", text);
    }
  }
  round_trip<common::McpStore>(text);
  round_trip<common::McpConfig>(text);
  round_trip<common::McpRuntimeStatus>(text);
  (void)common::read_json_text<common::McpManifest>(text);
  (void)common::read_json_text<common::McpToolDefinition>(text);
  (void)mcp::parse_mcp_json_batch(std::string(text));
  (void)mcp::parse_add_mcp_json("server", std::string(text));
  return 0;
}
