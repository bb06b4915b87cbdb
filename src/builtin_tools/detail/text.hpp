// Small text and path helpers shared by the checks and the dispatch.
#pragma once

#include <cstddef>
#include <string_view>

namespace norvel::tools::detail {

// Begins, after leading white space and with ASCII letters lower-cased, with http:// or https://.
bool is_web_address(std::string_view text);

// Number of Unicode scalar values (every byte that does not continue a UTF-8 sequence).
std::size_t utf8_char_count(std::string_view text);
// The first `chars` characters.
std::string_view utf8_head_chars(std::string_view text, std::size_t chars);
// The longest head of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_head_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace norvel::tools::detail
