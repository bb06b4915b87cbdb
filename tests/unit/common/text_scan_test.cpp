#include "common/text_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace norvel::common {
namespace {

// Against a plain count: short tails, block edges, a text where every byte matches (more than
// one counter lane can hold before it is summed), and starts off any alignment.
TEST(TextScan, CountByteAgreesWithAPlainCount) {
  std::mt19937 random(7);
  auto text_of = [&](std::size_t size, int percent, char c) {
    std::string text(size, 'x');
    for (auto& ch : text)
      if (static_cast<int>(random() % 100) < percent) ch = c;
    return text;
  };
  struct Case {
    std::size_t size;
    int percent;  // of the bytes that are the one counted
    char c;
  };
  Case const cases[] = {{0, 50, '\n'},     {1, 100, '\n'},    {15, 50, '\n'},   {16, 100, '\n'},
                        {17, 30, '\n'},    {4080, 100, '\n'}, {4081, 100, '\n'}, {70000, 100, '\n'},
                        {70000, 14, '\n'}, {70000, 0, '\n'},  {9999, 50, '\xff'}};
  for (auto const& c : cases) {
    std::string const text = text_of(c.size, c.percent, c.c);
    for (std::size_t from = 0; from < std::min<std::size_t>(16, text.size() + 1); ++from) {
      std::string_view const view = std::string_view(text).substr(from);
      SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.percent) + "%, from " +
                   std::to_string(from));
      EXPECT_EQ(count_byte(view, c.c), static_cast<std::size_t>(std::count(view.begin(), view.end(), c.c)));
    }
  }
}

}  // namespace
}  // namespace norvel::common
