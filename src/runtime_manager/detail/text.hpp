// Text helpers: lossy UTF-8 decoding, Unicode lower case, counting by characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvel::runtimes::detail {

// Each ill-formed sequence (its maximal subpart) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing of UTF-8 text.
std::string unicode_lower(std::string_view text);

// The last `n` Unicode scalar values of UTF-8 text (the whole text when it is shorter).
std::string last_chars(std::string_view text, std::size_t n);

}  // namespace norvel::runtimes::detail
