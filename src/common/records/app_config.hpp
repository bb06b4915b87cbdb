// The application configuration kept in app_config.json: the platform's two endpoints.
#pragma once

#include "common/json_binding.hpp"
#include "common/json_writer.hpp"

#include <optional>
#include <string>

namespace norvel::common {

struct AppConfig {
  std::optional<std::string> nats_url;
  std::optional<std::string> api_base_url;

  bool operator==(AppConfig const&) const = default;
};

Result<void> read_value(JsonNode const& node, AppConfig& out);
void to_json(OrderedJson& j, AppConfig const& v);

}  // namespace norvel::common
