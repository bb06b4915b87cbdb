// Normalisation of any supported picture into a JPEG of bounded size, recognised by its content.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace norvel::tools {

inline constexpr std::uint32_t IMAGE_MAX_SIDE = 1568;
inline constexpr int IMAGE_JPEG_QUALITY = 85;
// The most one picture's normalisation may hold at once, counted from its header before any of
// it is allocated: the decoder's own buffers, the raster, the scaled copy and the JPEG.
inline constexpr std::uint64_t IMAGE_DECODE_ALLOC_LIMIT = 536870912;
// What all normalisations of the process hold together. A picture whose share does not fit
// beside those in progress waits for them instead of allocating, so however many references
// arrive at once, decoding holds at most this much (512 MiB).
inline constexpr std::uint64_t IMAGE_DECODE_BUDGET = 536870912;

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(PixelSize const&) const = default;
};

// The size that fits in IMAGE_MAX_SIDE on both sides with the same proportions, each side
// rounded half away from zero and at least 1; smaller pictures keep theirs.
PixelSize fitted_size(PixelSize source);

struct EncodedImage {
  std::string jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// PNG, JPEG, GIF (first frame), WebP (first frame) or BMP, told apart by their signature bytes;
// scaled down with a three-lobe Lanczos filter to fit, alpha dropped without compositing, then
// encoded at IMAGE_JPEG_QUALITY. Deterministic: the same bytes give the same JPEG. Processor-
// bound, so callers run it on the blocking pool.
Result<EncodedImage> decode_and_resize_image(std::string_view bytes);

}  // namespace norvel::tools
