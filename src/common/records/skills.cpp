#include "common/records/skills.hpp"

namespace norvel::common {

Result<void> read_value(JsonNode const& node, MarketSkillItem& out) {
  return StructReader(node, "MarketSkillItem").required("id", out.id).required("name", out.name).read();
}

Result<void> read_value(JsonNode const& node, EnvEntry& out) {
  return StructReader(node, "EnvEntry").required("dev", out.dev).required("build", out.build).read();
}

Result<std::vector<MarketSkillItem>> read_market_skill_items(std::string_view body) {
  return read_json_text<std::vector<MarketSkillItem>>(body);
}

Result<std::map<std::string, EnvEntry>> read_skills_env(std::string_view text) {
  return read_json_text<std::map<std::string, EnvEntry>>(text);
}

}  // namespace norvel::common
