#include "deep_link/detail/shown_text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace norvel::deeplink::detail {
namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6";
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Shown as themselves: what draws a visible glyph of its own. Letters, digits, punctuation and
// symbols do, unless they are one of the characters fonts draw as nothing (fillers, blank
// patterns, the default-ignorable ones); marks are decided by their base, below. Everything else
// (controls, format characters, separators and blanks, private use, unassigned) is spelled out.
bool draws_itself(UChar32 c) {
  // The default-ignorable ones take in the hangul fillers; the braille blank is a symbol.
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || c == 0x2800) return false;
  auto const mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_L_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool is_mark(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

std::string escape_of(UChar32 c) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(c));
  }
}

// Appends the shown form of each character while fewer than `max_chars` characters are out;
// false when something had to be left out.
bool append_shown(std::string& out, std::string_view text, std::size_t max_chars, bool quoting) {
  auto const* s = reinterpret_cast<std::uint8_t const*>(text.data());
  // A value from a link is far below 2 GiB; a longer one is cut here rather than wrapped.
  auto const length = static_cast<std::int32_t>(
      std::min<std::size_t>(text.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
  std::size_t shown = 0;
  // What the last character left behind it: a glyph marks may sit on (and how many already do),
  // or a space, so a second one in a row is spelled out.
  bool on_glyph = false;
  std::size_t marks = 0;
  bool after_space = false;
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t const start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    std::string_view const as_is = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    std::string piece;
    bool escaped = false;
    bool glyph = false;
    bool mark = false;
    if (c < 0) {
      piece = replacement;
      glyph = true;
    } else if (c == ' ' && !after_space) {
      piece = " ";
    } else if (quoting && (c == '"' || c == '\\')) {
      piece = std::string("\\") + static_cast<char>(c);
      escaped = true;
    } else if (is_mark(c) && on_glyph && marks < shown_marks_per_base &&
               !u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
      // A mark draws on the glyph before it; a pile of them, or one with nothing to sit on,
      // would draw over the text around it, so those are spelled out.
      piece.assign(as_is);
      mark = true;
    } else if (!is_mark(c) && draws_itself(c)) {
      piece.assign(as_is);
      glyph = true;
    } else {
      piece = escape_of(c);
      escaped = true;
    }
    std::size_t const width = escaped ? piece.size() : 1;
    if (shown + width > max_chars) return false;
    if (mark) {
      ++marks;
    } else {
      on_glyph = glyph;
      marks = 0;
    }
    after_space = c == ' ';
    out += piece;
    shown += width;
  }
  return static_cast<std::size_t>(length) == text.size();
}

}  // namespace

std::string one_line(std::string_view text, std::size_t max_chars) {
  std::string out;
  if (!append_shown(out, text, max_chars, false)) out += ellipsis;
  return out;
}

std::string quoted_value(std::string_view text, std::size_t max_chars) {
  std::string out = "\"";
  bool const whole = append_shown(out, text, max_chars, true);
  out += '"';
  if (!whole) out += ellipsis;
  return out;
}

std::string argument_lines(std::vector<std::string> const& args, std::string_view none, std::string_view more) {
  if (args.empty()) return std::string(none);
  std::string out;
  std::size_t listed = 0;
  for (auto const& arg : args) {
    if (listed == shown_argument_count) break;
    out += "\n  " + quoted_value(arg);
    ++listed;
  }
  if (args.size() > listed) out += "\n  " + fmt::format(fmt::runtime(more), args.size() - listed);
  return out;
}

}  // namespace norvel::deeplink::detail
