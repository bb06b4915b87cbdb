#include "builtin_tools/image_tools/detail/raster.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#include <stb/stb_image.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace norvel::tools::detail {
namespace {

std::uint32_t little_endian(std::string_view b, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// The bytes the header's uncompressed pixels take from the start of the file, or nothing when
// the header is not one the decoder reads uncompressed (it then refuses the file itself).
std::optional<std::uint64_t> pixel_data_end(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  std::uint32_t const header = little_endian(b, 14, 4);
  std::uint64_t width = 0, height = 0, bits = 0;
  if (header == 12) {
    width = little_endian(b, 18, 2);
    height = little_endian(b, 20, 2);
    bits = little_endian(b, 24, 2);
  } else if (header >= 40 && b.size() >= 34) {
    width = static_cast<std::uint64_t>(std::llabs(static_cast<std::int32_t>(little_endian(b, 18, 4))));
    height = static_cast<std::uint64_t>(std::llabs(static_cast<std::int32_t>(little_endian(b, 22, 4))));
    bits = little_endian(b, 28, 2);
    std::uint32_t const compression = little_endian(b, 30, 4);
    if (compression != 0 && compression != 3) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (width == 0 || height == 0 || bits == 0) return std::nullopt;
  std::uint64_t const start = std::max<std::uint64_t>(little_endian(b, 10, 4), 14 + header);
  std::uint64_t const stride = (width * bits + 31) / 32 * 4;
  return start + stride * (height - 1) + (width * bits + 7) / 8;
}

}  // namespace

// Rows that lie beyond the end of the file would decode as black without a word; a file far
// shorter than its pixels is refused before anything is decoded.
Result<Raster> decode_bmp(std::string_view bytes, DecodeContext& ctx) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return fail("BMP: file too large");
  auto const* data = reinterpret_cast<stbi_uc const*>(bytes.data());
  int const length = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(data, length, &w, &h, &channels)) return fail("BMP: {}", stbi_failure_reason());
  // The header's height is negative for rows stored top to bottom; the decoder's size query
  // hands it over as stored.
  if (h < 0 && h != INT32_MIN) h = -h;
  if (w <= 0 || h <= 0) return fail("BMP: empty image");
  DecodePlan plan;
  plan.width = static_cast<std::uint64_t>(w);
  plan.height = static_cast<std::uint64_t>(h);
  plan.decoder_bytes = 4096;  // a palette and the decoder's state beside its picture
  plan.rows = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  plan.keeps_raster = true;
  auto const end = pixel_data_end(bytes);
  plan.file_too_short = end && *end > ctx.file_bytes;
  if (auto begun = ctx.begin(plan); !begun) return fail("BMP: {}", begun.error().message);
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(data, length, &w, &h, &channels, 3), &stbi_image_free);
  if (!pixels) return fail("BMP: {}", stbi_failure_reason());
  if (ctx.expired()) return fail("BMP: {}", ctx.expired_text());
  std::size_t const stride = static_cast<std::size_t>(plan.rows.width) * 3;
  for (std::uint32_t y = 0; y < plan.rows.height; ++y)
    if (!ctx.push(pixels.get() + y * stride)) return fail("BMP: {}", ctx.expired_text());
  return ctx.sink->finish();
}

}  // namespace norvel::tools::detail
