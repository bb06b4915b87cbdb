// Normalisation of any supported picture into a JPEG of bounded size, recognised by its content.
#pragma once

#include "builtin_tools/image_tools/detail/decode_budget.hpp"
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
// What all normalisations of large pictures hold together. A picture whose share does not fit
// beside those in progress waits for them instead of allocating, so however many references
// arrive at once, decoding them holds at most this much (512 MiB).
inline constexpr std::uint64_t IMAGE_DECODE_BUDGET = 536870912;
// Small pictures have a way in of their own, which large ones never hold: a picture that needs no
// scaling (at most IMAGE_SMALL_DECODE_PIXELS decoded) and whose share is at most
// IMAGE_SMALL_DECODE_SHARE is decoded within IMAGE_SMALL_DECODE_BUDGET, beside the large ones,
// so it waits at most for other small pictures, whose pixels are as few as its own; and one that
// fits beside those in progress goes ahead of one waiting for more room.
inline constexpr std::uint64_t IMAGE_SMALL_DECODE_PIXELS = 1568ull * 1568;
inline constexpr std::uint64_t IMAGE_SMALL_DECODE_SHARE = 32ull << 20;
inline constexpr std::uint64_t IMAGE_SMALL_DECODE_BUDGET = 64ull << 20;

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
// encoded at IMAGE_JPEG_QUALITY. A JPEG is decoded at the smallest of the decoder's reduced
// scales that still covers the fitted size, and resampled from there; PNG and JPEG rows are
// resampled as they are decoded. Deterministic: the same bytes give the same JPEG.
// Processor-bound, so callers run it on the blocking pool. The bytes are counted in the decode's
// share of the budget beside what the decode holds.
//
// Bounded in work as well as memory: ancillary PNG chunks are skipped unread, a GIF frame is
// decoded only as far as it covers its screen, a file far shorter than the pixels its header
// claims is refused before decoding, and a decode that runs past the processor time of
// image_tool_timings().decode_cpu ends with an error.
Result<EncodedImage> decode_and_resize_image(std::string_view bytes);

// A picture's share of the process's decode budget, taken before its bytes are held, so the
// bytes of pictures waiting their turn are inside the budget too.
struct DecodeShare {
  detail::DecodeBudget::Lease lease;
};

// How much of the first bytes of a file tells any supported picture's size.
inline constexpr std::size_t IMAGE_HEAD_BYTES = 256 * 1024;

// Waits for the share that normalising a picture of `file_bytes` bytes takes: the bytes and what
// its decode will hold, judged from `head`, its first bytes, in the small pictures' budget when
// it is one. A picture the header already answers (refused) takes only its bytes; a head that
// does not tell the size takes the most a decode may hold, and the decode gives back the rest
// once it knows.
DecodeShare reserve_decode_share(std::string_view head, std::uint64_t file_bytes);

// As above, for bytes whose share was reserved. What the share holds beyond the decode's need is
// given back as soon as the header tells it; when the bytes turn out to need more (the file
// changed after its head was read), the share is given back before a larger one is waited for,
// so no two decodes ever wait on each other.
Result<EncodedImage> decode_and_resize_image(std::string_view bytes, DecodeShare share);

}  // namespace norvel::tools
