// UTF-8 checks on the hot path of the content search.
#pragma once

#include <cstddef>
#include <string_view>

namespace norvel::tools::detail {

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF), skipping ASCII a word
// at a time: every candidate file of a search goes through it.
bool is_valid_utf8_fast(std::string_view bytes);

// Byte length of the first `n` scalar values of valid UTF-8 (the whole text when shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t n);

}  // namespace norvel::tools::detail
