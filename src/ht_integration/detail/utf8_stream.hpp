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

// The same decision without a copy: how many bytes from the front are whole valid text (the
// rest is one cut character), or that the data holds another invalid sequence.
struct Utf8Split {
  std::size_t whole = 0;
  bool invalid = false;
};
Utf8Split split_utf8(std::string_view bytes);

}  // namespace norvel::terminal::detail
