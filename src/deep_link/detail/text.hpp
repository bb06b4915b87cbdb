// Text rules of link parameters: UTF-8 checks and counts, base64url and form encoding.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::deeplink::detail {

// Unicode scalar values of valid UTF-8.
std::size_t char_count(std::string_view utf8);

// The first `n` characters of valid UTF-8 (all of it when shorter).
std::string first_chars(std::string_view utf8, std::size_t n);

// Nothing when the bytes are valid UTF-8, else a description of the first ill-formed sequence.
std::optional<std::string> utf8_error(std::string_view bytes);

// Strict base64url (RFC 4648 section 5) without padding: a symbol outside the alphabet, a
// length that leaves a lone symbol, or non-zero bits after the last byte fail.
Result<std::string> decode_base64url(std::string_view text);

// application/x-www-form-urlencoded form of one key or value: space as "+", and every byte
// other than ASCII letters, digits and "*-._" percent-escaped.
std::string form_encode(std::string_view text);

}  // namespace norvel::deeplink::detail
