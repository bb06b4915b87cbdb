#include "ht_integration/pty_backend/ansi_stripper.hpp"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace norvel::terminal {

namespace {

constexpr char kEsc = '\x1b';

bool in(char c, char lo, char hi) { return c >= lo && c <= hi; }
bool letter(char c) { return in(c, 'A', 'Z') || in(c, 'a', 'z'); }
bool digit(char c) { return in(c, '0', '9'); }

// Length of the control sequence that starts with the escape at `text[0]`, 0 when none does.
// The forms are tried in this order, the first that matches wins: ESC [ digits ; ? and a letter;
// ESC ] up to a bell or ESC \; ESC ( or ESC ) and a letter or digit; ESC = > N or c; ESC [ with
// parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F and a final byte 0x40-0x7E. No form
// can give back a repeated byte to match its end, so each is decided by one forward scan.
std::size_t sequence_length(std::string_view text) {
  std::size_t const n = text.size();
  if (n < 2) return 0;
  char const kind = text[1];
  if (kind == '[') {
    std::size_t i = 2;
    while (i < n && (digit(text[i]) || text[i] == ';' || text[i] == '?')) ++i;
    if (i < n && letter(text[i])) return i + 1;
    i = 2;
    while (i < n && in(text[i], '\x30', '\x3f')) ++i;
    while (i < n && in(text[i], '\x20', '\x2f')) ++i;
    if (i < n && in(text[i], '\x40', '\x7e')) return i + 1;
    return 0;
  }
  if (kind == ']') {
    std::size_t i = 2;
    while (i < n && text[i] != '\x07' && text[i] != kEsc) ++i;
    if (i < n && text[i] == '\x07') return i + 1;
    if (i + 1 < n && text[i] == kEsc && text[i + 1] == '\\') return i + 2;
    return 0;
  }
  if (kind == '(' || kind == ')') return n > 2 && (letter(text[2]) || digit(text[2])) ? 3 : 0;
  if (kind == '=' || kind == '>' || kind == 'N' || kind == 'c') return 2;
  return 0;
}

// Whether `text`, which begins with an escape and holds no whole sequence, may still become one.
bool may_continue(std::string_view text) {
  std::size_t const n = text.size();
  if (n == 1) return true;
  char const kind = text[1];
  if (kind == '[') {
    // Parameter and intermediate bytes so far, the final byte still to come.
    for (std::size_t i = 2; i < n; ++i)
      if (!in(text[i], '\x20', '\x3f')) return false;
    return true;
  }
  if (kind == ']') {
    // Up to a bell or ESC \: an escape may only be the last byte.
    for (std::size_t i = 2; i < n; ++i)
      if (text[i] == '\x07' || (text[i] == kEsc && i + 1 < n)) return false;
    return true;
  }
  if (kind == '(' || kind == ')') return n == 2;
  return false;
}

// Longest wait for the rest of a sequence.
constexpr std::size_t kMaxHeldSequence = 4096;

bool special(char c) { return c == kEsc || c == '\x07' || c == '\x08' || c == '\r'; }

// Handles the byte the stripper acts on at `text[i]`, writing what stays at `d`; gives where the
// text goes on.
std::size_t strip_one(std::string_view text, std::size_t i, char*& d) {
  if (text[i] != kEsc) return i + 1;  // a lone bell, backspace or carriage return
  std::size_t const len = sequence_length(text.substr(i));
  if (len != 0) return i + len;
  *d++ = kEsc;
  return i + 1;
}

}  // namespace

std::size_t unfinished_sequence_start(std::string_view text) {
  std::size_t const from = text.size() > kMaxHeldSequence ? text.size() - kMaxHeldSequence : 0;
  std::size_t const last = text.rfind(kEsc);
  if (last == std::string_view::npos || last < from) return text.size();
  // An escape that ends the text may be the first half of the terminator of a title begun
  // before it.
  if (last + 1 == text.size() && last > from) {
    std::size_t const before = text.rfind(kEsc, last - 1);
    if (before != std::string_view::npos && before >= from && before + 1 < text.size() && text[before + 1] == ']' &&
        sequence_length(text.substr(before)) == 0 && may_continue(text.substr(before)))
      return before;
  }
  std::string_view const tail = text.substr(last);
  return sequence_length(tail) == 0 && may_continue(tail) ? last : text.size();
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  strip_ansi_append(text, out);
  return out;
}

// A terminal's output is mostly plain text cut into short lines, each ended by a carriage return
// and a line feed: the text is taken sixteen bytes at a time, stored whole (the output has room
// for a store that runs past its end) and kept up to the first byte to act on, so a line costs a
// few steps rather than a call per run of plain bytes.
void strip_ansi_append(std::string_view text, std::string& out) {
  constexpr std::size_t kBlock = 16;
  std::size_t const start = out.size();
  out.resize(start + text.size() + kBlock);
  char* d = out.data() + start;
  std::size_t i = 0;
  std::size_t const n = text.size();
#if defined(__SSE2__)
  __m128i const esc = _mm_set1_epi8(kEsc), bell = _mm_set1_epi8('\x07'), back = _mm_set1_epi8('\x08'),
                cr = _mm_set1_epi8('\r');
  while (i + kBlock <= n) {
    __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text.data() + i));
    __m128i const hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, esc), _mm_cmpeq_epi8(bytes, bell)),
                                      _mm_or_si128(_mm_cmpeq_epi8(bytes, back), _mm_cmpeq_epi8(bytes, cr)));
    auto const mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), bytes);
    if (mask == 0) {
      d += kBlock;
      i += kBlock;
      continue;
    }
    auto const plain = static_cast<std::size_t>(__builtin_ctz(mask));
    d += plain;
    i = strip_one(text, i + plain, d);
  }
#endif
  while (i < n) {
    if (!special(text[i])) {
      *d++ = text[i++];
      continue;
    }
    i = strip_one(text, i, d);
  }
  out.resize(static_cast<std::size_t>(d - out.data()));
}

}  // namespace norvel::terminal
