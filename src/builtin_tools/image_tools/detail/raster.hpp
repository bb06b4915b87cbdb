// The decoded picture every decoder hands over: 8-bit RGB, rows top to bottom, no padding.
#pragma once

#include "builtin_tools/image_tools/image_codec.hpp"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace norvel::tools::detail {

struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
  // The picture's own size, when the decoder handed over a reduced one; the output is fitted
  // from this, so a reduced decode ends at the same size as a full one.
  PixelSize picture{};
};

// Called by a decoder once the header has told the picture's size and before it allocates
// anything that grows with it: `decoder_bytes` is what the decoder itself will hold beside the
// raster, and `raster` the size of the raster it will hand over (smaller than the picture when
// it decodes at a reduced scale). Passing it means the whole decode fits its limit and holds its
// share of the budget; a failure text is the decoder's to return.
using Admit = std::function<Result<void>(std::uint64_t width, std::uint64_t height, std::uint64_t decoder_bytes,
                                         PixelSize raster)>;

// For decoders that jump back on error: runs `admit` in a frame of its own and copies a refusal
// into `message` (at most `size` bytes with its terminator).
bool admit_into(Admit const& admit, std::uint64_t width, std::uint64_t height, std::uint64_t decoder_bytes,
                PixelSize raster, char* message, std::size_t size);

// Each gives the decoder's own error text on failure.
Result<Raster> decode_png(std::string_view bytes, Admit const& admit);
Result<Raster> decode_jpeg(std::string_view bytes, Admit const& admit);
Result<Raster> decode_gif(std::string_view bytes, Admit const& admit);
Result<Raster> decode_webp(std::string_view bytes, Admit const& admit);
Result<Raster> decode_bmp(std::string_view bytes, Admit const& admit);

// The most the whole normalisation of a `width` x `height` picture holds at once: the decoder's
// own buffers, the raster, the scaled copy with the resampler's rows and taps, and the JPEG.
std::uint64_t decode_peak_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t decoder_bytes);
// The same for a decoder that hands over a `raster` of another size than the picture's.
std::uint64_t decode_peak_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t decoder_bytes,
                                PixelSize raster);

Raster resize_lanczos3(Raster const& source, PixelSize target);

Result<std::string> encode_jpeg(Raster const& raster, int quality);

}  // namespace norvel::tools::detail
