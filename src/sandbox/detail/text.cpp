#include "sandbox/detail/text.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace norvel::sandbox::detail {
namespace {

std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, char const* unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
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

std::string to_lower_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace norvel::sandbox::detail

namespace norvel::sandbox::detail {

std::string to_valid_utf8(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace norvel::sandbox::detail
