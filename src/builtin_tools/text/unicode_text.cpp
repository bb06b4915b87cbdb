/*
 * Walks UTF-8 one code point at a time through ICU and builds the white-space, counting and repair
 * helpers on that walk. decode_utf8_at is the shared step: it consumes at least one byte even on
 * ill-formed input, which is what ends the loops that advance by its length. Validation has its
 * own loop with a fast path for ASCII, and utf8_lossy runs it first so that well-formed text is
 * copied in one go.
 */
#include "builtin_tools/text/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace norvel::tools {

// pos must be below text.size(), since the byte there is read unchecked. ICU indexes with int32_t,
// so the text must also stay under 2 GiB.
DecodedChar decode_utf8_at(std::string_view text, std::size_t pos) {
  auto const b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  auto const* s = reinterpret_cast<uint8_t const*>(text.data());
  auto i = static_cast<int32_t>(pos);
  auto const n = static_cast<int32_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(s, i, n, c);
  // U8_NEXT signals an ill-formed sequence with a negative value and leaves i past it, so i - pos
  // is the length to skip.
  if (c < 0) return {0xFFFD, static_cast<std::size_t>(i) - pos, false};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i) - pos};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Whole files pass through here; skip ASCII 32 bytes, then eight bytes at a time.
    while (i + 32 <= text.size()) {
      std::uint64_t w[4];
      std::memcpy(w, text.data() + i, 32);
      // The mask holds the top bit of each byte, which is set only in non-ASCII ones. The break
      // leaves i in place for the narrower steps below to find the exact byte.
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
      i += 32;
    }
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= text.size()) break;
    // Reached for ASCII bytes that share a word with a non-ASCII one, or for a tail shorter than
    // eight bytes.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    auto const* s = reinterpret_cast<uint8_t const*>(text.data());
    auto k = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(s, k, static_cast<int32_t>(text.size()), c);
    if (c < 0) return false;
    i = static_cast<std::size_t>(k);
  }
  return true;
}

bool is_unicode_whitespace(char32_t c) {
  // 0x09 to 0x0D are tab, LF, vertical tab, form feed and CR; answering them here saves the ICU
  // lookup.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::size_t leading_whitespace_length(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto const d = decode_utf8_at(text, i);
    // An ill-formed byte decodes as U+FFFD, which is not white space, so it ends the run.
    if (!is_unicode_whitespace(d.value)) break;
    i += d.length;
  }
  return i;
}

std::string_view trim_unicode(std::string_view text) {
  auto const start = leading_whitespace_length(text);
  std::size_t end = start;
  std::size_t i = start;
  while (i < text.size()) {
    auto const d = decode_utf8_at(text, i);
    i += d.length;
    // end moves only past non-white characters, so inner spaces stay and trailing ones drop: "  a
    // b " gives start 2, end 5 and "a b". The result is a view into text.
    if (!is_unicode_whitespace(d.value)) end = i;
  }
  return text.substr(start, end - start);
}

// Empty text counts as blank, as 0 equals 0.
bool is_blank(std::string_view text) { return leading_whitespace_length(text) == text.size(); }

std::string remove_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto const d = decode_utf8_at(text, i);
    // Copies the source bytes, not the decoded value, so ill-formed sequences pass through
    // unchanged.
    if (!is_unicode_whitespace(d.value)) out.append(text.substr(i, d.length));
    i += d.length;
  }
  return out;
}

// j advances through bare only on non-white characters of text, so "a b" equals "ab". A bare that
// itself holds white space never matches.
bool equals_without_whitespace(std::string_view text, std::string_view bare) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto const b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!(b == ' ' || (b >= 0x09 && b <= 0x0D))) {
        if (j >= bare.size() || static_cast<unsigned char>(bare[j]) != b) return false;
        ++j;
      }
      ++i;
      continue;
    }
    auto const d = decode_utf8_at(text, i);
    if (!is_unicode_whitespace(d.value)) {
      if (j + d.length > bare.size() || bare.substr(j, d.length) != text.substr(i, d.length)) return false;
      j += d.length;
    }
    i += d.length;
  }
  // Rejects leftovers in bare, as with text "a" and bare "ab".
  return j == bare.size();
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t n = 0;
  // An ill-formed sequence counts as one, the same as a multi-byte character.
  for (std::size_t i = 0; i < text.size(); i += decode_utf8_at(text, i).length) ++n;
  return n;
}

// Picks the byte count from the value's size: U+20AC takes three bytes, E2 82 AC. c must be a
// Unicode scalar value, since surrogates and values above 0x10FFFF are not rejected.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A single bad byte grows to the three bytes of U+FFFD, hence the little extra room.
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto const d = decode_utf8_at(bytes, i);
    if (!d.well_formed) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(bytes.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace norvel::tools
