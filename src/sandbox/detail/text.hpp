// Small text helpers of the sandbox: Unicode lower case, cuts at character boundaries.
#pragma once

#include <string>
#include <string_view>

namespace norvel::sandbox::detail {

// Full Unicode lower-case mapping; invalid UTF-8 becomes U+FFFD first.
std::string to_lower_unicode(std::string_view text);

// The first `max_bytes` bytes of `text`, cut back to a character boundary.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace norvel::sandbox::detail

namespace norvel::sandbox::detail {

// The text with every sequence that is not valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace norvel::sandbox::detail
