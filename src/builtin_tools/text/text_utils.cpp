/*
 * Detects and strips read_file line-number prefixes, rewrites line breaks and describes a path for
 * error messages. The prefix functions split the text first and match one piece at a time, so
 * their patterns need no (?m). The two splitters differ on purpose of use: split_text_lines yields
 * lines without their breaks and no empty last line, while split_on keeps each piece so that
 * joining with the separator restores the text. The patterns are function-local statics, compiled
 * on first use.
 */
#include "builtin_tools/text/text_utils.hpp"

#include "builtin_tools/text/pcre_regex.hpp"
#include "builtin_tools/text/unicode_text.hpp"
#include "common/result.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace norvel::tools {
namespace {

#define WS NORVEL_RE_WS

// At least one white space must stand between number and bar: "12 | x" matches, "12| x" does not.
Regex const& line_number_prefix_re() {
  static Regex const re("^" WS "*\\d+" WS "+\\|");
  return re;
}
// Takes off at most one white space after the bar, so indentation survives: "12 |   x" captures "
// x".
Regex const& numbered_line_re() {
  static Regex const re("^" WS "*\\d+" WS "+\\|" WS "?(.*)$");
  return re;
}
// Not anchored, but it runs only after numbered_line_re has matched, so its leftmost hit starts at
// offset 0 and ends just past the prefix's bar.
Regex const& line_number_prefix_search_re() {
  static Regex const re(WS "*\\d+" WS "+\\|");
  return re;
}
// The number is optional, yet exactly one white space must separate it from the bar and one must
// follow the bar. "| x" captures "x"; "12  | x" with two spaces does not match.
Regex const& pipe_line_re() {
  static Regex const re("^" WS "*(?:\\d+" WS ")?\\|" WS "(.*)$");
  return re;
}

#undef WS

// Lines as the tools count them: a CR before LF belongs to the break, a final LF starts nothing.
std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto end = nl == std::string_view::npos ? text.size() : nl;
    auto line = text.substr(start, end - start);
    // Only a CR followed by LF is dropped; "a\r" at the end of the text stays as it is.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// sep must not be empty, or start would never advance. Empty text gives one empty piece, and n
// separators give n + 1 pieces.
std::vector<std::string_view> split_on(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// Component count with the usual path-parser rules: the root, a "." only at the very start, every
// ".." and every named part; repeated separators and any other "." add nothing.
std::size_t count_components(std::string_view path) {
  // "/a//./b/.." counts 4: the root, "a", "b" and "..". "./a" counts 2.
  std::size_t count = 0;
  bool const rooted = !path.empty() && path.front() == '/';
  if (rooted) ++count;
  auto parts = split_on(path, "/");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto const part = parts[i];
    if (part.empty()) continue;
    if (part == ".") {
      if (i == 0 && !rooted) ++count;
      continue;
    }
    ++count;
  }
  return count;
}

std::string current_dir_text() {
  std::error_code ec;
  auto const dir = std::filesystem::current_path(ec);
  // The failure becomes part of the text, so the path error is still reported.
  if (ec) return fmt::format("<获取失败: {}>", os_error(ec).message);
  return utf8_lossy(dir.native());
}

}  // namespace

std::string path_diagnostics(std::string_view path) {
  std::string hex = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) hex += ", ";
    // The cast keeps bytes from 0x80 up from being formatted as negative numbers.
    hex += fmt::format("{:02X}", static_cast<unsigned char>(path[i]));
  }
  hex += "]";
  std::filesystem::path const p{std::string(path)};
  return fmt::format(
      "  bytes_hex   : {}\n  char_count  : {}\n  byte_count  : {}\n  is_absolute : {}\n"
      "  has_root    : {}\n  components  : {}\n  work_dir    : {}",
      hex, count_scalar_values(path), path.size(), p.is_absolute(), p.has_root_directory(),
      count_components(path), current_dir_text());
}

bool has_line_number_prefixes(std::string_view text) {
  auto const lines = split_text_lines(text);
  // Empty text has no prefixed line and answers false instead of passing the loop unchecked.
  if (lines.empty()) return false;
  for (auto const line : lines) {
    auto m = line_number_prefix_re().find(line);
    if (!m) return false;
    // A bar right after the prefix, as in "12 || x", is content, and one such line makes the
    // answer false for the whole text.
    if (m->end() < line.size() && line[m->end()] == '|') return false;
  }
  return true;
}

std::string strip_line_number_prefixes(std::string_view text, bool allow_bare_pipe) {
  // Chosen once and used for both splitting and joining, so the line breaks come back as they
  // were.
  std::string_view const sep = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (auto const line : split_on(text, sep)) {
    if (!first) out += sep;
    first = false;
    if (allow_bare_pipe) {
      auto m = pipe_line_re().find(line);
      // Group 1 is the content after the bar; a line without a prefix is kept whole.
      out += m ? m->text(line, 1) : line;
      continue;
    }
    auto m = numbered_line_re().find(line);
    if (!m) {
      out += line;
      continue;
    }
    // A second bar right after the prefix means the bar belongs to the content ("12 || x").
    auto p = line_number_prefix_search_re().find(line);
    if (p && p->end() < line.size() && line[p->end()] == '|') {
      out += line;
      continue;
    }
    out += m->text(line, 1);
  }
  return out;
}

std::string convert_line_endings(std::string_view text, bool to_lf) {
  std::string out;
  // The extra sixteenth is a guess at the room for added CRs; a text with more breaks just
  // reallocates.
  out.reserve(text.size() + (to_lf ? 0 : text.size() / 16));
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '\r' || c == '\n') {
      // Skipping the LF makes a CRLF one break: "a\r\n\rb" to LF gives "a\n\nb", not three breaks.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += to_lf ? "\n" : "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace norvel::tools
