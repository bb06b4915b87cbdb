/*
 * Writes a duration by splitting it into the whole part and remainder of the chosen unit, in
 * integers alone so that no rounding enters.
 */
#include "common/elapsed.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace norvel::common {
namespace {

std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, int max_digits,
                          char const* unit) {
  // Zero padding keeps the remainder's place value: 12'034'000 ns gives whole 12 and fraction
  // 34000, padded to 034000 and stripped to 12.034ms.
  auto frac = fmt::format("{:0{}}", fraction, digits);
  // The cut comes before the zeros are stripped: with two digits allowed, 1'204'000'000 ns goes
  // from 204000000 to 20 to 2, giving 1.2s. A negative limit cuts nothing.
  if (max_digits >= 0 && frac.size() > static_cast<std::size_t>(max_digits)) {
    frac.resize(static_cast<std::size_t>(max_digits));
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, frac, unit);
}

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds d, int max_fraction_digits) {
  auto const ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  auto const max = max_fraction_digits;
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, max, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, max, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, max, "µs");
  return fmt::format("{}ns", ns);
}

}  // namespace norvel::common
