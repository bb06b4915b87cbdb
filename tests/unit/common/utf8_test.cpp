#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvel::common {
namespace {

std::string const fffd = "\xEF\xBF\xBD";

TEST(LossyUtf8, EachMaximalIllFormedPartBecomesOneReplacement) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  std::vector<Case> const cases = {
      {"", ""},
      {"a\xE4\xB8\xAD\xF0\x9F\x98\x80", "a\xE4\xB8\xAD\xF0\x9F\x98\x80"},  // valid text stays as it is
      {"\xE4\xB8", fffd},                                                  // a cut sequence is one part
      {"\xF0\x9F\x98x", fffd + "x"},
      {"\xFF", fffd},
      {"\xC0\xAF", fffd + fffd},                        // an overlong lead is no sequence at all
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (auto const& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

TEST(UnicodeLower, FullMappingsWithoutTheUsersLocale) {
  EXPECT_EQ(unicode_lower("ABC xyz"), "abc xyz");
  EXPECT_EQ(unicode_lower("\xC3\x80\xC3\x89"), "\xC3\xA0\xC3\xA9");                  // ÀÉ
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                                 // İ: i and a dot above
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x83\xCE\xBF\xCF\x82");  // final sigma
  EXPECT_EQ(unicode_lower("A\xFF"), "a" + fffd);
}

}  // namespace
}  // namespace norvel::common
