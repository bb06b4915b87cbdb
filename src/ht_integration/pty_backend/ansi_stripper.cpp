#include "ht_integration/pty_backend/ansi_stripper.hpp"

#include "common/text_scan.hpp"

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

bool special(char c) { return c == kEsc || c == '\x07' || c == '\x08' || c == '\r'; }

// Where the next byte the stripper acts on is, from `i`. Every such byte is below 0x1c, and most
// output has none of those but its line feeds.
std::size_t next_special(std::string_view text, std::size_t i) {
  for (;;) {
    i += common::prefix_not_below(text.substr(i), 0x1c);
    if (i == text.size() || special(text[i])) return i;
    ++i;
  }
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  strip_ansi_append(text, out);
  return out;
}

void strip_ansi_append(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  std::size_t const n = text.size();
  while (i < n) {
    std::size_t const run = next_special(text, i);
    out.append(text.data() + i, run - i);
    if (run == n) break;
    if (text[run] != kEsc) {
      i = run + 1;  // a lone bell, backspace or carriage return
      continue;
    }
    std::size_t const len = sequence_length(text.substr(run));
    if (len == 0) {
      out += kEsc;
      i = run + 1;
    } else {
      i = run + len;
    }
  }
}

}  // namespace norvel::terminal
