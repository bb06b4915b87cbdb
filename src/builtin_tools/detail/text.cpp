/*
 * Recognises web addresses and counts or cuts UTF-8 text without splitting a character. The
 * cutting functions return views into their argument, which must outlive them.
 */
#include "builtin_tools/detail/text.hpp"

#include "common/utf8.hpp"

#include <string>

namespace norvel::tools::detail {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool is_web_address(std::string_view text) {
  // Trimming the end as well changes nothing about how the text begins.
  auto rest = common::trim_unicode(text);
  std::string head;
  for (char c : rest.substr(0, 8)) head.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  return head.starts_with("http://") || head.starts_with("https://");
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += !is_continuation(c);
  return n;
}

std::string_view utf8_head_chars(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // The cut falls on the next character's first byte, so the last kept character retains its
    // continuation bytes.
    if (seen == chars) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string_view utf8_head_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  // Stepping back from inside a three-byte character drops that character whole.
  return text.substr(0, end);
}

}  // namespace norvel::tools::detail
