// Skill forms that come from outside: the market's update-check items and env.json entries.
#pragma once

#include "common/json_binding.hpp"
#include "common/json_writer.hpp"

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

// One local skill as its SKILL.md describes it; path is the SKILL.md file itself.
struct SkillItem {
  std::string name;
  std::string description;
  std::string path;

  bool operator==(SkillItem const&) const = default;
};

// A local skill with the SHA-256 of its SKILL.md bytes (64 lower-case hex digits, or empty when
// the file cannot be read).
struct SkillListItem {
  std::string name;
  std::string description;
  std::string path;
  std::string hash;

  bool operator==(SkillListItem const&) const = default;
};

Result<void> read_value(JsonNode const& node, MarketSkillItem& out);
Result<void> read_value(JsonNode const& node, EnvEntry& out);

// The update check's answer body: a JSON array of items, in order.
Result<std::vector<MarketSkillItem>> read_market_skill_items(std::string_view body);
// env.json: variable name -> entry; a name given twice keeps its later entry.
Result<std::map<std::string, EnvEntry>> read_skills_env(std::string_view text);

void to_json(OrderedJson& j, SkillItem const& v);
void to_json(OrderedJson& j, SkillListItem const& v);

// The same items, in order, each with the hash of its file read afresh. Never fails.
std::vector<SkillListItem> collect_skill_items(std::vector<SkillItem> const& items);

}  // namespace norvel::common
