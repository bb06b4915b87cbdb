/*
 * Reads and writes the channel marker, carrying members it does not name through extra.
 */
#include "common/records/channel_marker.hpp"

namespace norvel::common {

Result<void> read_value(JsonNode const& node, ChannelMarker& out) {
  return StructReader(node, "ChannelMarker")
      .optional("template_id", out.template_id)
      .optional("alias_id", out.alias_id)
      .optional("template_installed_at", out.template_installed_at)
      .rest(out.extra)
      .read();
}

void to_json(OrderedJson& j, ChannelMarker const& v) {
  j = OrderedJson::object();
  j["template_id"] = optional_json(v.template_id);
  j["alias_id"] = optional_json(v.alias_id);
  // Left out when unset, where the two members above become null.
  if (v.template_installed_at) j["template_installed_at"] = *v.template_installed_at;
  // The map yields names sorted, so extras b and a are written as a, then b.
  for (auto const& [name, value] : v.extra) j[name] = OrderedJson(value);
}

}  // namespace norvel::common
