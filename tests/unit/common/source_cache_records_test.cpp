/*
 * Checks the source cache's JSON in both directions. The reader cases pin exact error messages and
 * the limits of saved_at, and the writer's text is compared with python_dumps and then read back
 * into an equal cache.
 */
#include "common/records/source_cache.hpp"

#include "json_oracle.hpp"
#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace norvel::common {
namespace {

using test::ReadCase;
using test::run_read_cases;

TEST(SourceCacheRecords, Reader) {
  // The value of saved_at starts at column 40, so -1 is reported at column 41 and the
  // three-character values 1.5, 1e3 and "5" at 42.
  auto saved_at = [](std::string v) { return R"({"entries":{"uv":{"url":"u","saved_at":)" + v + "}}}"; };
  // The entries member is required, though it may be empty. A number written with an exponent
  // counts as floating point, so 1e3 is refused even though it equals 1000.
  run_read_cases<SourceCache>(
      {
          {"no entries member", R"({"other":1})", "missing field `entries` at line 1 column 11"},
          {"empty entries", R"({"entries":{}})", nullptr, [](SourceCache const& c) { EXPECT_TRUE(c.entries.empty()); }},
          {"negative saved_at", saved_at("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 41"},
          {"saved_at with a fraction", saved_at("1.5"), "invalid type: floating point `1.5`, expected u64 at line 1 column 42"},
          {"saved_at with an exponent", saved_at("1e3"), "invalid type: floating point `1e3`, expected u64 at line 1 column 42"},
          {"quoted saved_at", saved_at("\"5\""), "invalid type: string \"5\", expected u64 at line 1 column 42"},
          {"url twice", R"({"entries":{"uv":{"url":"a","url":"b","saved_at":1}}})",
           "duplicate field `url` at line 1 column 33"},
          {"followed by more than whitespace", R"({"entries":{}} })", "trailing characters at line 1 column 16"},
          {"unknown members, a runtime named twice, trailing whitespace",
           "{\"v\":2,\"entries\":{\"node\":{\"url\":\"a\",\"saved_at\":1,\"x\":null},"
           "\"node\":{\"url\":\"__official_github__\",\"saved_at\":18446744073709551615}}}\n\t ",
           nullptr,
           [](SourceCache const& c) {
             ASSERT_EQ(c.entries.size(), 1u);
             // The second node entry replaces the first, and its saved_at is the largest value a
             // u64 can hold.
             EXPECT_EQ(c.entries.at("node"), (CacheEntry{"__official_github__", 18446744073709551615u}));
           }},
      },
      [](std::string const& t) { return read_json_text<SourceCache>(t); });
}

TEST(SourceCacheRecords, WriterMatchesTheOracle) {
  EXPECT_EQ(to_pretty_text(OrderedJson(SourceCache{})), "{\n  \"entries\": {}\n}");
  SourceCache cache;
  // The quotes and the final backslash in this URL have to be escaped, and the zero time must be
  // written, not left out.
  cache.entries["node"] = {"https://镜像.example/node-v20.zip?a=\"1\"\\", 0};
  cache.entries["uv"] = {"https://example.com/uv.zip", 1700000000};
  auto const text = to_pretty_text(OrderedJson(cache));
  EXPECT_EQ(text, test::python_dumps(R"py(
{"entries": {"node": {"url": "https://镜像.example/node-v20.zip?a=\"1\"\\", "saved_at": 0},
             "uv": {"url": "https://example.com/uv.zip", "saved_at": 1700000000}}}
)py"));
  auto back = read_json_text<SourceCache>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cache);
}

}  // namespace
}  // namespace norvel::common
