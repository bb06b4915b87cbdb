/*
 * Checks, repairs, lower-cases, trims and converts UTF-8 text with ICU. The functions share no
 * state. Ill-formed input is reported by is_valid_utf8, replaced with U+FFFD by lossy_utf8 and
 * to_wide_null, and treated as ordinary non-space text by trim_unicode.
 */
#include "common/utf8.hpp"

#include "common/text_scan.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace norvel::common {

bool is_valid_utf8(std::string_view bytes) {
  auto const* s = reinterpret_cast<uint8_t const*>(bytes.data());
  int32_t const length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    i += static_cast<int32_t>(ascii_prefix(bytes.substr(static_cast<std::size_t>(i))));
    // The ASCII run may have reached the end, and U8_NEXT must not read there.
    if (i >= length) break;
    UChar32 c;
    // Moves i past the sequence and makes c negative if it is ill-formed.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a first estimate: one bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  auto const* s = reinterpret_cast<uint8_t const*>(bytes.data());
  int32_t const length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    int32_t const start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Returns a view into the caller's text, which must outlive it. For " a " begin stops at 1 and end
// at 2; for all-blank text begin reaches the end and the view is empty.
std::string_view trim_unicode(std::string_view text) {
  auto const* s = reinterpret_cast<uint8_t const*>(text.data());
  int32_t const length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // Bounded by begin, so the backward scan cannot step into the part already trimmed.
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

std::u16string to_wide_null(std::string_view text) {
  std::u16string out;
  if (!text.empty()) {
    int32_t needed = 0;
    UErrorCode status = U_ZERO_ERROR;
    // A first pass without a buffer, only to learn the length in UTF-16 units.
    u_strFromUTF8WithSub(nullptr, 0, &needed, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                         nullptr, &status);
    out.resize(static_cast<size_t>(needed));
    // The first pass leaves a buffer-overflow status, and ICU does nothing when called with a
    // failure status.
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), needed, &needed, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  }
  // The terminator counts in size(): "ab" gives 3 and empty text gives 1.
  out.push_back(u'\0');
  return out;
}

}  // namespace norvel::common
