// UTF-8 helpers: validation, lossy decoding, lower case, Unicode-whitespace blank checks, UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace norvel::common {

bool is_valid_utf8(std::string_view bytes);

// Empty after removing leading and trailing Unicode White_Space.
bool is_blank(std::string_view text);

// Leading and trailing Unicode White_Space removed.
std::string_view trim_unicode(std::string_view text);

// Each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Full Unicode lower-casing, independent of the user's locale; ill-formed input becomes U+FFFD.
std::string unicode_lower(std::string_view text);

// The text as UTF-16 code units followed by one terminating 0 unit (counted in size()).
// Ill-formed UTF-8 sequences become U+FFFD.
std::u16string to_wide_null(std::string_view text);

}  // namespace norvel::common
