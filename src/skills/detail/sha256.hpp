// The digest by which an installed skill version is known.
#pragma once

#include <string>
#include <string_view>

namespace norvel::skills::detail {

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace norvel::skills::detail
