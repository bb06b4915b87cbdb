/*
 * Maps the source cache to and from JSON; the store's reader and writer handle each entry through
 * the CacheEntry overloads.
 */
#include "common/records/source_cache.hpp"

namespace norvel::common {

Result<void> read_value(JsonNode const& node, CacheEntry& out) {
  return StructReader(node, "CacheEntry").required("url", out.url).required("saved_at", out.saved_at).read();
}

Result<void> read_value(JsonNode const& node, SourceCache& out) {
  return StructReader(node, "SourceCache").required("entries", out.entries).read();
}

void to_json(OrderedJson& j, CacheEntry const& v) {
  j = OrderedJson::object();
  j["url"] = v.url;
  j["saved_at"] = v.saved_at;
}

void to_json(OrderedJson& j, SourceCache const& v) {
  j = OrderedJson::object();
  // Set before the loop, so a cache without entries still writes the entries key that the reader
  // requires, as {}.
  j["entries"] = OrderedJson::object();
  for (auto const& [name, entry] : v.entries) j["entries"][name] = entry;
}

}  // namespace norvel::common
