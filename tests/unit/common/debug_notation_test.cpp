/*
 * Checks the notation used in log lines, where optionals print as Some or None and texts are
 * quoted.
 */
#include "common/debug_notation.hpp"

#include <gtest/gtest.h>

namespace norvel::common {
namespace {

TEST(DebugNotation, OptionalsTextsAndLists) {
  EXPECT_EQ(debug_value(std::optional<std::string>{}), "None");
  EXPECT_EQ(debug_value(std::optional<int64_t>{-42}), "Some(-42)");
  EXPECT_EQ(debug_value(std::optional<std::string>{R"({"a":1})"}), R"(Some("{\"a\":1}"))");
  EXPECT_EQ(debug_text("a\\b\n\r\t\x1b\x7f 中"), R"("a\\b\n\r\t\u{1b}\u{7f} 中")");
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"brand_title_name_cache", "x\"y"}), R"(["brand_title_name_cache", "x\"y"])");
}

}  // namespace
}  // namespace norvel::common
