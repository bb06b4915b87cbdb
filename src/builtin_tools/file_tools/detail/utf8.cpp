/*
 * Validates UTF-8 and finds where a prefix of n characters ends. Validation jumps over ASCII in
 * blocks of 32 and then 8 bytes, and goes byte by byte only near a non-ASCII byte or the end of
 * the text.
 */
#include "builtin_tools/file_tools/detail/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace norvel::tools::detail {
namespace {

// Length of the valid sequence starting at s[i], or 0 when the bytes there are not one.
std::size_t sequence_length(unsigned char const* s, std::size_t n, std::size_t i) {
  unsigned char const c = s[i];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, and F5 upwards lies beyond U+10FFFF. The second
  // byte has tighter bounds after four leads: E0 80 would be overlong, ED A0 a surrogate, F0 80
  // overlong, F4 90 above the maximum.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= n) return 0;
    unsigned char const b = s[i + k];
    unsigned char const l = k == 1 ? lo : 0x80;
    unsigned char const h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
  }
  return len;
}

bool ascii_word(unsigned char const* p) {
  std::uint64_t w;
  // Copied because p may be unaligned; the mask tests each byte's top bit, so byte order doesn't
  // matter.
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool is_valid_utf8_fast(std::string_view bytes) {
  auto const* s = reinterpret_cast<unsigned char const*>(bytes.data());
  std::size_t const n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Most text is ASCII; skip it a word at a time.
    while (i + 32 <= n && ascii_word(s + i) && ascii_word(s + i + 8) && ascii_word(s + i + 16) &&
           ascii_word(s + i + 24))
      i += 32;
    while (i + 8 <= n && ascii_word(s + i)) i += 8;
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t const len = sequence_length(s, n, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Counts bytes that are not continuations. For "aéb" and n = 2, the lead bytes at 0 and 1 are
    // counted, byte 2 is passed over, and "b" returns 3.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return text.size();
}

}  // namespace norvel::tools::detail
