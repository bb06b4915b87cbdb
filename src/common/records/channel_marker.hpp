// The distribution channel marker kept in channel.json, with whatever further members it holds.
#pragma once

#include "common/json_binding.hpp"
#include "common/json_writer.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace norvel::common {

struct ChannelMarker {
  std::optional<std::string> template_id;
  std::optional<int64_t> alias_id;
  std::optional<std::string> template_installed_at;
  std::map<std::string, nlohmann::json> extra;  // every other member, unchanged

  bool operator==(ChannelMarker const&) const = default;
};

Result<void> read_value(JsonNode const& node, ChannelMarker& out);
// template_id and alias_id always (null when absent), template_installed_at only when present,
// then the extra members by name.
void to_json(OrderedJson& j, ChannelMarker const& v);

}  // namespace norvel::common
