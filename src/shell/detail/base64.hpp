// Strict standard Base64 decoding: the RFC 4648 alphabet, padding required, canonical last symbol.
#pragma once

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace norvel::shell::detail {

// No whitespace, line breaks or data-URL prefix are accepted; the error says what was wrong.
Result<std::string> decode_base64_strict(std::string_view text);

}  // namespace norvel::shell::detail
