/*
 * Checks the readers for the skill market's answer and for the skills environment file. Both go
 * through run_read_cases, so errors must match to the column. They treat repeats differently:
 * market items form a list and keep two items of one name, while environment entries form a map in
 * which the later one wins.
 */
#include "common/records/skills.hpp"

#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace norvel::common {
namespace {

using test::ReadCase;
using test::run_read_cases;

TEST(SkillsRecords, MarketAnswerReader) {
  using Items = std::vector<MarketSkillItem>;
  run_read_cases<Items>(
      {
          {"empty array", "[]", nullptr, [](Items const& i) { EXPECT_TRUE(i.empty()); }},
          {"array inside an object", R"({"data":[]})", "invalid type: map, expected a sequence at line 1 column 1"},
          {"extra member, repeated name kept twice",
           R"([{"id":"h1","name":"pdf","downloads":3},{"name":"pdf","id":"h2"}])", nullptr,
           [](Items const& i) {
             // The unknown downloads member is dropped, and the order of id and name in the text
             // doesn't matter.
             EXPECT_EQ(i, (Items{{"h1", "pdf"}, {"h2", "pdf"}}));
           }},
          {"numeric id", R"([{"id":7,"name":"x"}])", "invalid type: integer `7`, expected a string at line 1 column 8"},
          {"no id", R"([{"name":"x"}])", "missing field `id` at line 1 column 13"},
          {"id twice", R"([{"id":"a","id":"b","name":"x"}])", "duplicate field `id` at line 1 column 15"},
      },
      [](std::string const& t) { return read_market_skill_items(t); });
}

TEST(SkillsRecords, EnvFileReader) {
  using Env = std::map<std::string, EnvEntry>;
  run_read_cases<Env>(
      {
          {"empty object", "{}", nullptr, [](Env const& e) { EXPECT_TRUE(e.empty()); }},
          {"an array", "[]", "invalid type: sequence, expected a map at line 1 column 1"},
          {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
          {"entry without build", "{\n  \"A\": {\"dev\": \"1\"},\n  \"B\": {\"dev\": \"2\", \"build\": \"3\"}\n}",
           "missing field `build` at line 2 column 19"},
          {"name twice keeps the later, empty values kept",
           R"({"API":{"dev":"d1","build":"b1"},"API":{"dev":"","build":"b2"},"$weird name":{"dev":"x","build":"y"}})",
           nullptr,
           [](Env const& e) {
             // The later entry replaces the earlier one whole: its empty dev stands, and d1 does
             // not show through.
             EXPECT_EQ(e.at("API"), (EnvEntry{"", "b2"}));
             EXPECT_EQ(e.at("$weird name").build, "y");
           }},
      },
      [](std::string const& t) { return read_skills_env(t); });
}

}  // namespace
}  // namespace norvel::common
