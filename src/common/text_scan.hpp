// Byte scans that take eight or sixteen bytes of text at a time: a tool's argument or
// answer, or a terminal's output, can be megabytes of text, and a check per character was most
// of what reading and writing it cost.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace norvel::common {

namespace detail {

inline constexpr std::uint64_t kEachByte = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

inline std::uint64_t load8(char const* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Non-zero when some byte of `w` is 0 (exact as to whether, not as to where).
inline std::uint64_t has_zero_byte(std::uint64_t w) { return (w - kEachByte) & ~w & kHighBits; }

// Non-zero when some byte of `w` is below `n`, for n up to 0x80 (exact as to whether).
inline std::uint64_t has_byte_below(std::uint64_t w, unsigned n) { return (w - n * kEachByte) & ~w & kHighBits; }

}  // namespace detail

// The length of the leading run of ASCII bytes.
inline std::size_t ascii_prefix(std::string_view text) {
  std::size_t i = 0;
#if defined(__SSE2__)
  while (i + 16 <= text.size()) {
    int const high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(text.data() + i)));
    if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    i += 16;
  }
#endif
  while (i + 8 <= text.size() && (detail::load8(text.data() + i) & detail::kHighBits) == 0) i += 8;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// The length of the leading run of bytes from `n` up (n up to 0x80): where the first control
// byte below `n` is.
inline std::size_t prefix_not_below(std::string_view text, unsigned char n) {
  std::size_t i = 0;
  while (i + 8 <= text.size() && detail::has_byte_below(detail::load8(text.data() + i), n) == 0) i += 8;
  while (i < text.size() && static_cast<unsigned char>(text[i]) >= n) ++i;
  return i;
}

// The length of the leading run of bytes that stand in a JSON string as they are: ASCII, no
// control character, no quote and no backslash.
inline std::size_t json_plain_prefix(std::string_view text) {
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen at a time, and where: as signed bytes, those from 0x80 up are below 0x20 too.
  __m128i const space = _mm_set1_epi8(0x20);
  __m128i const quote = _mm_set1_epi8('"');
  __m128i const backslash = _mm_set1_epi8('\\');
  while (i + 16 <= text.size()) {
    __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text.data() + i));
    __m128i const special = _mm_or_si128(_mm_cmplt_epi8(bytes, space),
                                         _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (int const found = _mm_movemask_epi8(special); found != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
    i += 16;
  }
#endif
  while (i + 8 <= text.size()) {
    std::uint64_t const w = detail::load8(text.data() + i);
    // Some byte below 0x20, from 0x80 up, a quote or a backslash: the rest is looked at a byte
    // at a time, which finds where.
    std::uint64_t const special = detail::has_byte_below(w, 0x20) | (w & detail::kHighBits) |
                                  detail::has_zero_byte(w ^ ('"' * detail::kEachByte)) |
                                  detail::has_zero_byte(w ^ ('\\' * detail::kEachByte));
    if (special != 0) break;
    i += 8;
  }
  while (i < text.size() && plain(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// How many bytes of `text` are `c`: the line count of a terminal's output, for every chunk.
inline std::size_t count_byte(std::string_view text, char c) {
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i const wanted = _mm_set1_epi8(c);
  while (i + 16 <= text.size()) {
    // Each lane counts down by one per match; 255 steps cannot wrap it.
    std::size_t const steps = std::min<std::size_t>((text.size() - i) / 16, 255);
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t s = 0; s < steps; ++s, i += 16) {
      __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text.data() + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, wanted));
    }
    __m128i const sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < text.size(); ++i) count += text[i] == c ? 1 : 0;
  return count;
}

}  // namespace norvel::common
