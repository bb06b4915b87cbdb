/*
 * Checks the JSON readers and writers of the file monitor's records. Stored lists are read from
 * text, so their errors can carry a line and column; creation requests are read from a JSON value
 * that is already parsed. Both readers run through tables of cases that expect either an error
 * text or a passing check on the result. The writers are compared with Python's output and then
 * fed back to the list reader, which ties the two directions together.
 */
#include "common/records/file_monitor.hpp"

#include "json_oracle.hpp"
#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace norvel::common {
namespace {

using test::ReadCase;
using test::run_read_cases;

// Builds one stored record as JSON text, leaving out the member named by skip_key. The extra text
// is pasted in just before the closing brace, so it must bring its own leading comma.
std::string element(std::string const& skip_key, std::string const& extra = "") {
  // The values are ready-made JSON, quotes and escapes included, and are pasted unchanged.
  // created_at is no valid time on purpose, to show that the reader keeps it as plain text.
  std::vector<std::pair<std::string, std::string>> const members = {
      {"id", R"("0f8fad5b-d9cb-469f-a165-70867728950e")"},
      {"name", R"("发票")"},
      {"monitor_path", R"("C:\\Users\\me\\inbox")"},
      {"file_types", R"([".pdf"])"},
      {"flow_id", R"("f1")"},
      {"flow_type", R"("workflow")"},
      {"variable_name", R"("file")"},
      {"enabled", "true"},
      {"created_at", R"("not a time at all")"},
      {"updated_at", R"("2025-03-07T08:15:42.123456700+00:00")"},
  };
  std::string out = "{";
  for (auto const& [k, v] : members) {
    if (k == skip_key) continue;
    // Tests the output length and not the loop position, so skipping the first member leaves no
    // stray comma.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + extra + "}";
}

TEST(FileMonitorRecords, ConfigListReader) {
  using List = std::vector<MonitorConfig>;
  // Columns count bytes from 1. The full record is 281 bytes and the one without updated_at 230,
  // so with the bracket and the comma the second closing brace is at 1 + 281 + 1 + 230 = 513,
  // where the missing field is noticed. In the last case column 17 is the digit itself.
  run_read_cases<List>(
      {
          {"empty list", "[]", nullptr, [](List const& l) { EXPECT_TRUE(l.empty()); }},
          {"texts kept as stored", "[" + element("") + "]", nullptr,
           [](List const& l) {
             ASSERT_EQ(l.size(), 1u);
             EXPECT_EQ(l[0].monitor_path, "C:\\Users\\me\\inbox");
             EXPECT_EQ(l[0].created_at, "not a time at all");
             EXPECT_EQ(l[0].variable_name, "file");
           }},
          {"no variable_name", "[" + element("variable_name", R"(,"unknown":{"a":[]})") + "]", nullptr,
           [](List const& l) { EXPECT_FALSE(l.at(0).variable_name); }},
          {"no updated_at voids the list", "[" + element("") + "," + element("updated_at") + "]",
           "missing field `updated_at` at line 1 column 513"},
          {"an object is not a list", element(""), "invalid type: map, expected a sequence at line 1 column 1"},
          {"file_types of numbers", R"([{"file_types":[1]}])",
           "invalid type: integer `1`, expected a string at line 1 column 17"},
      },
      [](std::string const& t) { return read_monitor_configs(t); });
}

TEST(FileMonitorRecords, RequestReader) {
  nlohmann::json const base = {{"name", "n"},       {"monitor_path", "p"},      {"file_types", {".pdf"}},
                               {"flow_id", "f"},    {"flow_type", "workflow"},  {"variable_name", nullptr},
                               {"enabled", true}};
  // This helper and the two below change a copy of base, so no case affects another.
  auto with = [&](std::string const& key, nlohmann::json value) {
    auto v = base;
    v[key] = std::move(value);
    return v.dump();
  };
  auto without = [&](std::string const& key) {
    auto v = base;
    v.erase(key);
    return v.dump();
  };
  auto renamed = [&](std::string const& from, std::string const& to) {
    auto v = base;
    // The value is copied to its new name before the old one is erased; the other way round there
    // would be nothing left to copy.
    v[to] = v[from];
    v.erase(from);
    return v.dump();
  };
  // The expected errors name no position, unlike those for the stored list.
  run_read_cases<CreateMonitorConfigRequest>(
      {
          {"null variable_name", base.dump(), nullptr,
           [](CreateMonitorConfigRequest const& r) { EXPECT_FALSE(r.variable_name); }},
          {"no variable_name, an extra id", renamed("variable_name", "id"), nullptr,
           [](CreateMonitorConfigRequest const& r) { EXPECT_EQ(r.file_types, std::vector<std::string>{".pdf"}); }},
          {"no enabled", without("enabled"), "missing field `enabled`"},
          {"enabled as text", with("enabled", "true"), "invalid type: string \"true\", expected a boolean"},
          {"camel-case key counts as missing", renamed("monitor_path", "monitorPath"), "missing field `monitor_path`"},
          {"not an object", R"("x")", "invalid type: string \"x\", expected struct CreateMonitorConfigRequest"},
      },
      // The page's arguments arrive already parsed.
      [](std::string const& t) { return read_json_value<CreateMonitorConfigRequest>(nlohmann::json::parse(t)); });
}

TEST(FileMonitorRecords, WritersMatchTheOracle) {
  EXPECT_EQ(to_pretty_text(OrderedJson(std::vector<MonitorConfig>{})), "[]");
  // The two records cover the awkward values: a tab, backslashes, an absent and a present
  // variable_name, an empty file_types and the control character 0x02.
  std::vector<MonitorConfig> const list = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "发票\t", "C:\\Users\\me\\inbox", {".pdf", ".doc"}, "f1",
       "workflow", std::nullopt, true, "2025-03-07T08:15:42+00:00", "2025-03-07T08:15:42+00:00"},
      {"id2", "", "D:\\", {}, "f2", "agent", "变量\x02", false, "a", "b"},
  };
  // The raw string hands its backslashes to Python untouched, so Python decodes \t and \x02 into
  // the same characters as the C++ literals above. None and True are Python's spelling of null and
  // true.
  EXPECT_EQ(to_pretty_text(OrderedJson(list)), test::python_dumps(R"py(
[{"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "name": "发票\t", "monitor_path": "C:\\Users\\me\\inbox",
  "file_types": [".pdf", ".doc"], "flow_id": "f1", "flow_type": "workflow", "variable_name": None, "enabled": True,
  "created_at": "2025-03-07T08:15:42+00:00", "updated_at": "2025-03-07T08:15:42+00:00"},
 {"id": "id2", "name": "", "monitor_path": "D:\\", "file_types": [], "flow_id": "f2", "flow_type": "agent",
  "variable_name": "变量\x02", "enabled": False, "created_at": "a", "updated_at": "b"}]
)py"));
  EXPECT_EQ(to_compact_text(OrderedJson(list[1])),
            R"({"id":"id2","name":"","monitor_path":"D:\\","file_types":[],"flow_id":"f2","flow_type":"agent",)"
            "\"variable_name\":\"变量\\u0002\",\"enabled\":false,\"created_at\":\"a\",\"updated_at\":\"b\"}");
  auto back = read_monitor_configs(to_pretty_text(OrderedJson(list)));
  ASSERT_TRUE(back) << back.error().message;
  // The round trip also shows that an absent variable_name, written as null, comes back as absent.
  EXPECT_EQ(*back, list);
}

}  // namespace
}  // namespace norvel::common
