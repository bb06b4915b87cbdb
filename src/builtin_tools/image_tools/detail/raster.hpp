// The decoded picture every decoder hands over: 8-bit RGB, rows top to bottom, no padding.
#pragma once

#include "builtin_tools/image_tools/image_codec.hpp"

#include <cstdint>
#include <vector>

namespace norvel::tools::detail {

struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// Whether a decode of `width` x `height` with `channels` bytes per pixel stays in the limit.
inline bool fits_decode_limit(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
  return width != 0 && height != 0 && width <= IMAGE_DECODE_ALLOC_LIMIT / (height * channels);
}

// Each gives the decoder's own error text on failure.
Result<Raster> decode_png(std::string_view bytes);
Result<Raster> decode_jpeg(std::string_view bytes);
Result<Raster> decode_gif(std::string_view bytes);
Result<Raster> decode_webp(std::string_view bytes);
Result<Raster> decode_bmp(std::string_view bytes);

Raster resize_lanczos3(Raster const& source, PixelSize target);

Result<std::string> encode_jpeg(Raster const& raster, int quality);

}  // namespace norvel::tools::detail
