/*
 * Makes arbitrary bytes well-formed UTF-8 by decoding one code point at a time and encoding it
 * again.
 */
#include "skills/zip/detail/lossy_text.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace norvel::zip::detail {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto const* s = reinterpret_cast<uint8_t const*>(bytes.data());
  int32_t const length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // The macro moves i past what it consumed, so the loop ends. "a", 0xFF, "b" comes out as 1 + 3
    // + 1 = 5 bytes.
    U8_NEXT_OR_FFFD(s, i, length, c);
    char buffer[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buffer), n, 4, c, error);
    (void)error;  // four bytes always hold one code point
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace norvel::zip::detail
