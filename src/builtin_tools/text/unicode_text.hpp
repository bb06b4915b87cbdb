// UTF-8 walking and Unicode White_Space tests shared by the text-handling tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvel::tools {

// One code point decoded from UTF-8. An ill-formed sequence decodes as U+FFFD covering its maximal
// ill-formed part, so callers can walk any bytes without a separate validation pass.
struct DecodedChar {
  char32_t value;
  std::size_t length;
  bool well_formed = true;
};
DecodedChar decode_utf8_at(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property, the class that trimming and "\s" stand for in the tools.
bool is_unicode_whitespace(char32_t c);

// Byte length of the leading run of Unicode white space.
std::size_t leading_whitespace_length(std::string_view text);
std::string_view trim_unicode(std::string_view text);
bool is_blank(std::string_view text);

// The text without any Unicode white-space character.
std::string remove_whitespace(std::string_view text);
// remove_whitespace(text) == bare, without making the copy.
bool equals_without_whitespace(std::string_view text, std::string_view bare);

std::size_t count_scalar_values(std::string_view text);

// Whether byte `pos` starts a character (or is the end of the text).
inline bool is_char_boundary(std::string_view text, std::size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// Ill-formed sequences become U+FFFD, the way paths are shown when their bytes are not text.
std::string utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t c);

}  // namespace norvel::tools
