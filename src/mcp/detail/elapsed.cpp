/*
 * Turns a duration into short log text by integer arithmetic alone, so no digit is rounded.
 */
#include "mcp/detail/elapsed.hpp"

#include <fmt/format.h>

namespace norvel::mcp::detail {
namespace {

std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, char const* unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    // Padding keeps the zeros after the point: 12'034'000 ns gives 12 and 34'000, padded to
    // "034000" and trimmed to "034". A non-zero fraction guarantees the trimming stops.
    auto frac = fmt::format("{:0{}}", fraction, digits);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + unit;
}

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds d) {
  auto const ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

}  // namespace norvel::mcp::detail
