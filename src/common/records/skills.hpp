// Skill forms that come from outside: the market's update-check items and env.json entries.
#pragma once

#include "common/json_binding.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::common {

struct MarketSkillItem {
  std::string id;  // the market's id of the skill's current package
  std::string name;

  bool operator==(MarketSkillItem const&) const = default;
};

// One variable of env.json: its value for a development layout and for a built installation.
struct EnvEntry {
  std::string dev;
  std::string build;

  bool operator==(EnvEntry const&) const = default;
};

Result<void> read_value(JsonNode const& node, MarketSkillItem& out);
Result<void> read_value(JsonNode const& node, EnvEntry& out);

// The update check's answer body: a JSON array of items, in order.
Result<std::vector<MarketSkillItem>> read_market_skill_items(std::string_view body);
// env.json: variable name -> entry; a name given twice keeps its later entry.
Result<std::map<std::string, EnvEntry>> read_skills_env(std::string_view text);

}  // namespace norvel::common
