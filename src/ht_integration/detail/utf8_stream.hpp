// Decoding a byte stream that arrives in pieces, as UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvel::terminal::detail {

// Invalid sequences become U+FFFD, one for each maximal invalid part.
std::string decode_lossy(std::string_view bytes);

struct DecodedChunk {
  std::string text;
  std::string carry;  // an incomplete character at the very end, kept for the next piece
};

// Valid data is taken whole; data that is valid except for a character cut at its end gives the
// valid part and carries the cut bytes over; data holding any other invalid sequence is decoded
// whole with replacement.
DecodedChunk decode_chunk(std::string_view bytes);

// The same decision without a copy: how much of `bytes` is text that ends on a whole character
// (what follows is a character cut by the end), or npos when the bytes hold any other invalid
// sequence and are to be decoded whole with replacement.
std::size_t whole_text_prefix(std::string_view bytes);

}  // namespace norvel::terminal::detail
