/*
 * Converts the endpoint record from a parsed JSON node and back, writing an unset endpoint as null
 * so both members stay in the output.
 */
#include "common/records/app_config.hpp"

namespace norvel::common {

Result<void> read_value(JsonNode const& node, AppConfig& out) {
  return StructReader(node, "AppConfig")
      .optional("nats_url", out.nats_url)
      .optional("api_base_url", out.api_base_url)
      .read();
}

void to_json(OrderedJson& j, AppConfig const& v) {
  j = OrderedJson::object();
  j["nats_url"] = optional_json(v.nats_url);
  j["api_base_url"] = optional_json(v.api_base_url);
}

}  // namespace norvel::common
