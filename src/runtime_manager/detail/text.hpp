// Text helpers: counting by characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvel::runtimes::detail {

// The last `n` Unicode scalar values of UTF-8 text (the whole text when it is shorter).
std::string last_chars(std::string_view text, std::size_t n);

}  // namespace norvel::runtimes::detail
