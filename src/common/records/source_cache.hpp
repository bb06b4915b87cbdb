// The memory of the download source that last worked for each runtime (.source_cache.json).
#pragma once

#include "common/json_binding.hpp"
#include "common/json_writer.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace norvel::common {

struct CacheEntry {
  std::string url;
  uint64_t saved_at = 0;  // Unix seconds, 0 for a clock before 1970

  bool operator==(CacheEntry const&) const = default;
};

struct SourceCache {
  std::map<std::string, CacheEntry> entries;  // runtime name -> entry

  bool operator==(SourceCache const&) const = default;
};

Result<void> read_value(JsonNode const& node, CacheEntry& out);
Result<void> read_value(JsonNode const& node, SourceCache& out);

void to_json(OrderedJson& j, CacheEntry const& v);
void to_json(OrderedJson& j, SourceCache const& v);

}  // namespace norvel::common
