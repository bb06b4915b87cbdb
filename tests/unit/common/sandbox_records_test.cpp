/*
 * Reads JSON text into folder permission lists and an AceStore, and writes the store back out. The
 * reader tests hand tables of inputs to run_read_cases, which compares error messages in full, so
 * the wording and the reported column are both pinned. The writer test takes its expected text
 * from python_dumps, then feeds the written text to the reader and compares the stores. The last
 * test covers a second JSON form, whose members come out in name order.
 */
#include "common/records/sandbox.hpp"

#include "json_oracle.hpp"
#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace norvel::common {
namespace {

using test::ReadCase;
using test::run_read_cases;

TEST(SandboxRecords, FolderPermissionListReader) {
  using List = std::vector<FolderPermission>;
  // Error columns count from 1 and point at the character where the reader gives up. A missing
  // field is noticed only at the closing brace: in [{"read":true}] the brace is character 14. A
  // wrong type is reported at the value itself, so the 1 given for read is column 21.
  run_read_cases<List>(
      {
          {"only a path", R"([{"path":"C:\\work"}])", nullptr,
           [](List const& l) {
             // ASSERT_EQ leaves only this lambda, but that is enough to keep l[0] from being read
             // out of an empty list.
             ASSERT_EQ(l.size(), 1u);
             // With only a path given, read defaults to true and the three other flags to false.
             EXPECT_EQ(l[0], (FolderPermission{"C:\\work", true, false, false, false}));
           }},
          {"all flags, in text order",
           R"([{"path":"a","read":false,"write":true,"execute":true,"is_workdir":true},{"path":"b"}])", nullptr,
           [](List const& l) {
             ASSERT_EQ(l.size(), 2u);
             // Here read is false and the others are true, the opposite of every default, so a
             // flag that was ignored would show.
             EXPECT_EQ(l[0], (FolderPermission{"a", false, true, true, true}));
             EXPECT_EQ(l[1].path, "b");
           }},
          {"element without path", R"([{"read":true}])", "missing field `path` at line 1 column 14"},
          {"read given as a number", R"([{"path":"p","read":1}])",
           "invalid type: integer `1`, expected a boolean at line 1 column 21"},
          {"a single object, not a list", R"({"path":"p"})", "invalid type: map, expected a sequence at line 1 column 1"},
          {"trailing text", "[] x", "trailing characters at line 1 column 4"},
      },
      [](std::string const& t) { return read_folder_permissions(t); });
}

TEST(SandboxRecords, AceStoreReader) {
  auto entry = [](std::string mask) {
    // The mask is the only part that varies, and it starts at column 91. That gives the columns
    // expected below, which point at the number's last character: 4294967296 has ten digits and
    // ends at 100, -1 ends at 92 and 1.5 at 93.
    return R"({"flow_aces":{"f":{"profile_name":"p","sid_hex":"01","folders":[{"path":"d","access_mask":)" + mask +
           R"(}],"total_file_count":1,"set_time":2}}})";
  };
  // A map left out of the text reads as empty, but a map given as null is an error. The accepted
  // mask 3758096384 is above 2147483647, so a signed 32-bit field could not hold it, and
  // 4294967296 is the first value too large for u32.
  run_read_cases<AceStore>(
      {
          {"empty object", "{}", nullptr, [](AceStore const& s) { EXPECT_EQ(s, AceStore{}); }},
          {"only flow_aces", R"({"flow_aces":{}})", nullptr, [](AceStore const& s) { EXPECT_EQ(s, AceStore{}); }},
          {"all three rights", entry("3758096384"), nullptr,
           [](AceStore const& s) { EXPECT_EQ(s.flow_aces.at("f").folders.at(0).access_mask, 3758096384u); }},
          {"mask above u32", entry("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 100"},
          {"negative mask", entry("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 92"},
          {"mask with a fraction", entry("1.5"), "invalid type: floating point `1.5`, expected u32 at line 1 column 93"},
          {"largest set_time, unknown members at every level",
           R"({"v":1,"system_aces":{"k":{"profile_name":"","sid_hex":"ab","file_count":0,"x":[],)"
           R"("set_time":18446744073709551615}}})",
           nullptr,
           [](AceStore const& s) { EXPECT_EQ(s.system_aces.at("k").set_time, 18446744073709551615u); }},
          {"negative set_time", R"({"system_aces":{"k":{"profile_name":"","sid_hex":"","file_count":0,"set_time":-1}}})",
           "invalid value: integer `-1`, expected u64 at line 1 column 80"},
          {"entry without file_count", R"({"workdir_aces":{"k":{"profile_name":"p","sid_hex":"","set_time":0}}})",
           "missing field `file_count` at line 1 column 67"},
          {"profile_name twice",
           R"({"workdir_aces":{"k":{"profile_name":"p","profile_name":"q","sid_hex":"","file_count":0,"set_time":0}}})",
           "duplicate field `profile_name` at line 1 column 55"},
          {"a null map", R"({"workdir_aces":null})", "invalid type: null, expected a map at line 1 column 20"},
          {"same flow id twice keeps the later",
           R"({"flow_aces":{"f":{"profile_name":"old","sid_hex":"","folders":[],"total_file_count":0,"set_time":0},)"
           R"("f":{"profile_name":"new","sid_hex":"","folders":[],"total_file_count":0,"set_time":0}}})",
           nullptr,
           [](AceStore const& s) {
             // A repeated map key replaces the earlier entry, while a repeated field inside one
             // entry, such as profile_name above, is refused as a duplicate.
             ASSERT_EQ(s.flow_aces.size(), 1u);
             EXPECT_EQ(s.flow_aces.at("f").profile_name, "new");
           }},
      },
      [](std::string const& t) { return read_json_text<AceStore>(t); });
}

TEST(SandboxRecords, StoreWriterMatchesTheOracleAndReadsBack) {
  // Empty maps are still written, in the fixed order workdir, system, flow.
  EXPECT_EQ(to_pretty_text(OrderedJson(AceStore{})),
            "{\n  \"workdir_aces\": {},\n  \"system_aces\": {},\n  \"flow_aces\": {}\n}");

  AceStore store;
  // The backslashes and non-ASCII letters in these paths put the writer's string escaping to the
  // test.
  store.workdir_aces["\\\\?\\c:\\users\\张三\\work"] = {"norvel.work.1", "0102ff", 12, 1700000000};
  store.system_aces["c:\\program files\\norvel"] = {"", "0a", 0, 0};
  store.flow_aces["flow-1"] = {"norvel.flow.1", "beef", {{"D:\\数据", 3221225472u}, {"E:\\x", 536870912u}}, 7, 5};
  // An entry with an empty folder list must come out with "folders": [] and not lose the member.
  store.flow_aces["flow-2"] = {"p", "", {}, 0, 0};
  auto const text = to_pretty_text(OrderedJson(store));
  EXPECT_EQ(text, test::python_dumps(R"py(
{"workdir_aces": {"\\\\?\\c:\\users\\张三\\work": {"profile_name": "norvel.work.1", "sid_hex": "0102ff", "file_count": 12, "set_time": 1700000000}},
 "system_aces": {"c:\\program files\\norvel": {"profile_name": "", "sid_hex": "0a", "file_count": 0, "set_time": 0}},
 "flow_aces": {"flow-1": {"profile_name": "norvel.flow.1", "sid_hex": "beef",
                          "folders": [{"path": "D:\\数据", "access_mask": 3221225472}, {"path": "E:\\x", "access_mask": 536870912}],
                          "total_file_count": 7, "set_time": 5},
               "flow-2": {"profile_name": "p", "sid_hex": "", "folders": [], "total_file_count": 0, "set_time": 0}}}
)py"));
  // Reading the text back shows that the reader accepts what the writer produces and that no field
  // is lost on the way.
  auto back = read_json_text<AceStore>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, store);
}

TEST(SandboxRecords, PageFormsListMembersByName) {
  // Unlike the store text above, which keeps profile_name first, this form sorts its members:
  // file_count, profile_name, set_time, sid_hex. The nested folder objects below are sorted too,
  // with access_mask before path.
  EXPECT_EQ(as_free_value(AceEntry{"p", "ab", 3, 9}).dump(),
            R"({"file_count":3,"profile_name":"p","set_time":9,"sid_hex":"ab"})");
  EXPECT_EQ(as_free_value(FlowAceEntry{"p", "ab", {{"d", 2147483648u}}, 4, 9}).dump(),
            R"({"folders":[{"access_mask":2147483648,"path":"d"}],"profile_name":"p","set_time":9,"sid_hex":"ab","total_file_count":4})");
}

}  // namespace
}  // namespace norvel::common
