// Builds the JSON Schema objects the tool objects hand out.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string_view>

namespace norvel::tools {

// {"properties": ..., "required": [...], "type": "object"}
inline nlohmann::json object_schema(nlohmann::json properties,
                                    std::initializer_list<std::string_view> required) {
  nlohmann::json names = nlohmann::json::array();
  for (auto n : required) names.push_back(n);
  nlohmann::json schema = nlohmann::json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(names);
  return schema;
}

}  // namespace norvel::tools
