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

// Characters that end a line, move the caret or change how the text around them is drawn.
bool hidden_effect(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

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
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t const start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    std::string piece;
    std::size_t width = 1;
    if (c < 0) {
      piece = replacement;
    } else if (hidden_effect(c)) {
      piece = escape_of(c);
      width = piece.size();
    } else if (quoting && (c == '"' || c == '\\')) {
      piece = std::string("\\") + static_cast<char>(c);
      width = 2;
    } else {
      piece.assign(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    if (shown + width > max_chars) return false;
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
