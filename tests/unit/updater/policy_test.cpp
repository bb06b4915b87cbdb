// The update policy and the version order it judges with.
#include "updater/policy.hpp"
#include "updater/version.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace norvel::updater {
namespace {

using Kind = UpdateCheckResult::Kind;
using nlohmann::json;

// Takes a json value rather than a string so that cases can also pass a number or null as the
// minimum.
json with_minimum(json value) { return json{{"version", "1.0.6000"}, {"min_supported_version", std::move(value)}}; }

// An update is forced when the current version is strictly below the minimum: 5501 against 5502 is
// forced, 5501 against 5501 is not. A pre-release counts as below its release, so 1.2.0-beta.1 is
// forced by 1.2.0. A minimum that is absent or no string is passed over silently, while a string
// that is no version earns a warning; both leave the update skippable.
TEST(UpdatePolicy, ForcedOnlyBelowAReadableMinimum) {
  struct Case {
    char const* current;
    json manifest;
    Kind expected;
    char const* warning;  // the start of the one warning expected, or nullptr
  } const cases[] = {
      {"1.0.5501", json{{"version", "1.0.6000"}}, Kind::skippable, nullptr},
      {"1.0.5501", with_minimum(2), Kind::skippable, nullptr},
      {"1.0.5501", with_minimum(nullptr), Kind::skippable, nullptr},
      {"1.0.5501", json::array({"min_supported_version"}), Kind::skippable, nullptr},
      {"1.0.5501", with_minimum("1.0.5501"), Kind::skippable, nullptr},
      {"1.0.5501", with_minimum("1.0.5502"), Kind::forced, nullptr},
      {"1.0.5501", with_minimum("1.1.0"), Kind::forced, nullptr},
      {"1.0.5501", with_minimum("1.0.0"), Kind::skippable, nullptr},
      {"1.2.0-beta.1", with_minimum("1.2.0"), Kind::forced, nullptr},
      {"1.0.5501", with_minimum("1.2"), Kind::skippable, "[Updater] manifest min_supported_version 1.2 非合法 semver: "},
      {"1.0.5501", with_minimum("v1.1.0"), Kind::skippable,
       "[Updater] manifest min_supported_version v1.1.0 非合法 semver: "},
      {"1.0", with_minimum("2.0.0"), Kind::skippable, "[Updater] 无法解析当前版本 1.0: "},
      {"1.0", with_minimum("bad"), Kind::skippable, "[Updater] 无法解析当前版本 1.0: "},
  };
  for (auto const& c : cases) {
    // A fresh capture for each case keeps warnings of earlier cases out of the count.
    test::LogCapture log;
    auto result = decide(c.current, "1.0.6000", "notes", c.manifest);
    EXPECT_EQ(result.kind, c.expected) << c.current << " " << c.manifest.dump();
    std::vector<std::string> warnings;
    // The phrase marks the lines that report a fall back to an unforced update, which leaves out
    // the decision line that decide logs as well.
    for (auto const& line : log.lines())
      if (line.find("按非强制处理") != std::string::npos) warnings.push_back(line);
    if (c.warning) {
      // Exactly one warning is due even when both versions are unreadable, as with "1.0" and
      // "bad"; the one about the current version wins.
      ASSERT_EQ(warnings.size(), 1u) << log.joined();
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The parser's reason after the colon is left open.
      EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty()) << log.joined();
    }
  }
}

TEST(UpdatePolicy, CarriesTheTextsThroughAndLogsTheDecision) {
  test::LogCapture log;
  // The manifest built here says 1.0.6000, but the result must carry the 1.1.0 passed as the
  // latest version: decide takes the offered version from its argument. The minimum 1.0.9000 is
  // above 1.0.5501, hence forced.
  auto forced = decide("1.0.5501", "1.1.0", "", with_minimum("1.0.9000"));
  EXPECT_EQ(forced, (UpdateCheckResult{Kind::forced, "1.1.0", "1.0.5501", ""}));
  auto skippable = decide("1.0.5501", "1.1.0", "修复\n改进", json{{"version", "1.1.0"}});
  EXPECT_EQ(skippable, (UpdateCheckResult{Kind::skippable, "1.1.0", "1.0.5501", "修复\n改进"}));
  EXPECT_TRUE(log.contains(
      R"([Updater] policy::decide current=1.0.5501 latest=1.1.0 min=Some("1.0.9000") forced=true)"))
      << log.joined();
  EXPECT_TRUE(log.contains("[Updater] policy::decide current=1.0.5501 latest=1.1.0 min=None forced=false"));
}

TEST(VersionOrder, FollowsSemanticVersionPrecedenceAndThenBuildMetadata) {
  // Each list is ascending.
  std::vector<char const*> const ascending = {
      "0.9.9",          "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2",   "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",            "1.0.0+build.1",
      "1.0.0+build.2",  "1.0.0+build.10", "1.0.0+build.x", "1.0.10",          "1.2.0",
      "10.0.0",         "18446744073709551615.0.0",
  };
  // Compares each entry with all later ones in both directions, not just with its neighbour, so an
  // order that is not transitive or not symmetric fails too. The list covers numeric against
  // textual order (beta.2 before beta.11), numbers before words, and a major part of 2^64 - 1,
  // which needs the full unsigned 64-bit range.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    auto a = parse_version(ascending[i]);
    ASSERT_TRUE(a) << ascending[i];
    EXPECT_EQ(compare_versions(*a, *a), std::strong_ordering::equal) << ascending[i];
    for (std::size_t j = i + 1; j < ascending.size(); ++j) {
      auto b = parse_version(ascending[j]);
      ASSERT_TRUE(b) << ascending[j];
      EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less) << ascending[i] << " < " << ascending[j];
      EXPECT_EQ(compare_versions(*b, *a), std::strong_ordering::greater) << ascending[j] << " > " << ascending[i];
    }
  }
  // Semantic versioning allows leading zeros in build metadata, so both texts parse. Their numbers
  // are equal, yet the order must still tell them apart, or two different versions would pass for
  // the same one.
  auto leading_zero = parse_version("1.0.0+01");
  auto plain = parse_version("1.0.0+1");
  ASSERT_TRUE(leading_zero && plain);
  EXPECT_NE(compare_versions(*leading_zero, *plain), std::strong_ordering::equal);
}

}  // namespace
}  // namespace norvel::updater
