/*
 * Checks that durations print in the largest fitting unit, with an optional limit on fraction
 * digits.
 */
#include "common/elapsed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvel::common {
namespace {

using namespace std::chrono;

struct Case {
  nanoseconds d;
  std::string text;
};

// 12034 microseconds reach the millisecond range and give 12.034ms. A negative duration is shown
// as 0ns.
TEST(ElapsedTime, UsesTheLargestUnitAndDropsTrailingZeros) {
  std::vector<Case> const cases = {
      {milliseconds(2500), "2.5s"},      {seconds(1), "1s"},           {nanoseconds(1'000'000'001), "1.000000001s"},
      {microseconds(12034), "12.034ms"}, {microseconds(850), "850µs"}, {nanoseconds(1500), "1.5µs"},
      {nanoseconds(90), "90ns"},         {nanoseconds(0), "0ns"},      {milliseconds(1500), "1.5s"},
      {seconds(2), "2s"},                {milliseconds(150), "150ms"}, {microseconds(1250), "1.25ms"},
      {nanoseconds(7), "7ns"},           {nanoseconds(-5), "0ns"},
  };
  for (auto const& c : cases) EXPECT_EQ(format_elapsed(c.d), c.text) << c.d.count() << "ns";
}

// Digits count in the printed unit: 830500999ns is 830.500999ms, cut to 830.500, and dropping the
// zeros leaves 830.5ms.
TEST(ElapsedTime, FractionCutToAGivenNumberOfDigits) {
  std::vector<Case> const cases = {
      {nanoseconds(1'529'999'999), "1.529s"},  // cut, not rounded
      {nanoseconds(1'000'999'999), "1s"},      // the cut leaves only zeros
      {microseconds(830'500), "830.5ms"},      {nanoseconds(830'500'999), "830.5ms"},
      {nanoseconds(1'999), "1.999µs"},         {nanoseconds(90), "90ns"},
      {nanoseconds(1'520'000'000), "1.52s"},
  };
  for (auto const& c : cases) EXPECT_EQ(format_elapsed(c.d, 3), c.text) << c.d.count() << "ns";
  // With no digits allowed the decimal point goes too, and 1.999s still does not round up to 2s.
  EXPECT_EQ(format_elapsed(nanoseconds(1'999'000'000), 0), "1s");
}

}  // namespace
}  // namespace norvel::common
