/*
 * Turns durations, string lists and raw bytes into text for log lines. Decimals are cut with
 * integer arithmetic, long lists end in a total count, and bytes are copied one well-formed UTF-8
 * sequence at a time.
 */
#include "nats_client/detail/log_text.hpp"

#include "common/debug_notation.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace norvel::cloud::detail {

namespace {

std::string with_fraction(std::int64_t whole, std::int64_t rest, std::int64_t unit) {
  // Three digits of the remainder, truncated.
  auto digits = rest * 1000 / unit;
  // Without this return the trimming below would leave "4." for 4000 ms; past it, a non-zero digit
  // always stops the loop, as 1520 ms goes from "1.520" to "1.52".
  if (digits == 0) return fmt::format("{}", whole);
  auto text = fmt::format("{}.{:03}", whole, digits);
  while (text.back() == '0') text.pop_back();
  return text;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t sequence_length(std::string_view s) {
  auto const b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  // Bounds of the second byte, narrowed below to refuse overlong forms (E0, F0), surrogates (ED)
  // and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    auto const b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
  }
  return n;
}

}  // namespace

std::string seconds_text(std::chrono::milliseconds d) {
  auto const ms = d.count();
  return with_fraction(ms / 1000, ms % 1000, 1000);
}

std::string summarised_list(std::vector<std::string> const& items, std::size_t shown) {
  if (items.size() <= shown) return common::debug_list(items);
  std::vector<std::string> const head(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(shown));
  auto text = common::debug_list(head);
  text.pop_back();  // the closing bracket
  return fmt::format("{}, …(共 {} 个)]", text, items.size());
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto const n = sequence_length(bytes); n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append("\xEF\xBF\xBD");
      // Skipping just one byte keeps valid text after a broken lead: E4 BD 41 gives two
      // replacement characters, then "A".
      bytes.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace norvel::cloud::detail
