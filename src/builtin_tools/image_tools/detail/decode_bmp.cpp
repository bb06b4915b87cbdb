#include "builtin_tools/image_tools/detail/raster.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#include <stb/stb_image.h>

#include <cstring>
#include <memory>

namespace norvel::tools::detail {

Result<Raster> decode_bmp(std::string_view bytes, Admit const& admit) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return fail("BMP: file too large");
  auto const* data = reinterpret_cast<stbi_uc const*>(bytes.data());
  int const length = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(data, length, &w, &h, &channels)) return fail("BMP: {}", stbi_failure_reason());
  if (w <= 0 || h <= 0) return fail("BMP: empty image");
  // The decoder's own buffer (up to four bytes a pixel) lives beside the raster copied from it.
  std::uint64_t const own = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4;
  PixelSize const raster{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  if (auto admitted = admit(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), own, raster); !admitted)
    return fail("BMP: {}", admitted.error().message);
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(data, length, &w, &h, &channels, 3), &stbi_image_free);
  if (!pixels) return fail("BMP: {}", stbi_failure_reason());
  Raster out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.rgb.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(w) * h * 3);
  return out;
}

}  // namespace norvel::tools::detail
