// Decoding a byte stream that arrives in pieces, as UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvel::terminal::detail {

// Invalid sequences become U+FFFD, one for each maximal invalid part.
std::string decode_lossy(std::string_view bytes);

// How much of `bytes` is valid text that ends on a whole character: all of it, or all but a
// character cut by the end (carried over to the next piece); npos when the bytes hold any other
// invalid sequence and are to be decoded whole with replacement.
std::size_t whole_text_prefix(std::string_view bytes);

}  // namespace norvel::terminal::detail
