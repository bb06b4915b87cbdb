#include "builtin_tools/image_tools/image_codec.hpp"

#include "builtin_tools/image_tools/detail/decode_budget.hpp"
#include "builtin_tools/image_tools/detail/raster.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace norvel::tools {
namespace {

enum class Format { png, jpeg, gif, webp, bmp, unknown };

Format recognise(std::string_view b) {
  if (b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Format::png;
  if (b.substr(0, 3) == "\xFF\xD8\xFF") return Format::jpeg;
  if (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a") return Format::gif;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return Format::webp;
  if (b.substr(0, 2) == "BM") return Format::bmp;
  return Format::unknown;
}

Result<detail::Raster> decode(std::string_view bytes, detail::Admit const& admit) {
  switch (recognise(bytes)) {
    case Format::png:
      return detail::decode_png(bytes, admit);
    case Format::jpeg:
      return detail::decode_jpeg(bytes, admit);
    case Format::gif:
      return detail::decode_gif(bytes, admit);
    case Format::webp:
      return detail::decode_webp(bytes, admit);
    case Format::bmp:
      return detail::decode_bmp(bytes, admit);
    case Format::unknown:
      break;
  }
  return fail("The image format could not be determined");
}

}  // namespace

namespace detail {

bool admit_into(Admit const& admit, std::uint64_t width, std::uint64_t height, std::uint64_t decoder_bytes,
                PixelSize raster, char* message, std::size_t size) {
  auto admitted = admit(width, height, decoder_bytes, raster);
  if (admitted) return true;
  std::string const& text = admitted.error().message;
  std::size_t const n = std::min(text.size(), size - 1);
  text.copy(message, n);
  message[n] = '\0';
  return false;
}

std::uint64_t decode_peak_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t decoder_bytes) {
  return decode_peak_bytes(width, height, decoder_bytes,
                           {static_cast<std::uint32_t>(std::min<std::uint64_t>(width, UINT32_MAX)),
                            static_cast<std::uint32_t>(std::min<std::uint64_t>(height, UINT32_MAX))});
}

std::uint64_t decode_peak_bytes(std::uint64_t picture_width, std::uint64_t picture_height, std::uint64_t decoder_bytes,
                                PixelSize raster) {
  using Wide = unsigned __int128;
  PixelSize const target =
      fitted_size({static_cast<std::uint32_t>(std::min<std::uint64_t>(picture_width, UINT32_MAX)),
                   static_cast<std::uint32_t>(std::min<std::uint64_t>(picture_height, UINT32_MAX))});
  std::uint64_t const width = raster.width;
  std::uint64_t const height = raster.height;
  Wide const pixels = Wide(width) * height;
  Wide const target_pixels = Wide(target.width) * target.height;
  Wide total = Wide(decoder_bytes) + pixels * 3;
  if (target.width != width || target.height != height) {
    // The scaled copy, one float row of source width, and one tap list per output row and column
    // (about six source pixels per output pixel of shrink, a float each, beside the list itself).
    total += target_pixels * 3 + Wide(width) * 3 * sizeof(float);
    total += (Wide(width) + height) * 6 * sizeof(float) + (Wide(target.width) + target.height) * 64;
  }
  total += target_pixels;  // the JPEG's reserved buffer
  Wide const most = std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(total > most ? most : total);
}

}  // namespace detail

PixelSize fitted_size(PixelSize source) {
  if (std::max(source.width, source.height) <= IMAGE_MAX_SIDE) return source;
  double const ratio = std::min(static_cast<double>(IMAGE_MAX_SIDE) / source.width,
                                static_cast<double>(IMAGE_MAX_SIDE) / source.height);
  auto side = [ratio](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * ratio)));
  };
  return {side(source.width), side(source.height)};
}

namespace {

// The limit is judged on the picture decoded whole, so the pictures refused do not depend on the
// scale a decoder chooses; the share is what this decode holds.
Result<std::uint64_t> decode_need(std::uint64_t width, std::uint64_t height, std::uint64_t decoder_bytes,
                                  PixelSize raster) {
  if (width == 0 || height == 0) return fail("empty image");
  if (detail::decode_peak_bytes(width, height, decoder_bytes) > IMAGE_DECODE_ALLOC_LIMIT)
    return fail("image too large to decode");
  return detail::decode_peak_bytes(width, height, decoder_bytes, raster);
}

}  // namespace

DecodeShare reserve_decode_share(std::string_view head, std::uint64_t file_bytes) {
  std::optional<std::uint64_t> need;
  detail::Admit const measure = [&need](std::uint64_t width, std::uint64_t height, std::uint64_t decoder_bytes,
                                        PixelSize raster) -> Result<void> {
    if (auto n = decode_need(width, height, decoder_bytes, raster)) need = *n;
    return fail("measured");  // nothing is decoded from the head
  };
  (void)decode(head, measure);
  std::uint64_t const total = file_bytes + need.value_or(IMAGE_DECODE_ALLOC_LIMIT);
  auto& budget = detail::DecodeBudget::process();
  std::uint64_t const held = std::min(total, budget.capacity());
  return DecodeShare{budget.acquire(held), held};
}

Result<EncodedImage> decode_and_resize_image(std::string_view bytes) { return decode_and_resize_image(bytes, {}); }

Result<EncodedImage> decode_and_resize_image(std::string_view bytes, DecodeShare share) {
  // Held until the JPEG is written: the bytes, the raster and the scaled copy live that long.
  detail::Admit const admit = [&share, file_bytes = bytes.size()](std::uint64_t width, std::uint64_t height,
                                                                  std::uint64_t decoder_bytes,
                                                                  PixelSize raster) -> Result<void> {
    auto need = decode_need(width, height, decoder_bytes, raster);
    if (!need) return need.error();
    auto& budget = detail::DecodeBudget::process();
    std::uint64_t const total = std::min(*need + file_bytes, budget.capacity());
    if (total <= share.bytes) return ok();
    share.lease = {};
    share = DecodeShare{budget.acquire(total), total};
    return ok();
  };
  auto raster = decode(bytes, admit);
  if (!raster) return fail("图片解码失败（不支持的格式或文件损坏）: {}", raster.error().message);
  PixelSize const picture = raster->picture.width ? raster->picture : PixelSize{raster->width, raster->height};
  PixelSize const target = fitted_size(picture);
  if (target != PixelSize{raster->width, raster->height}) *raster = detail::resize_lanczos3(*raster, target);
  auto jpeg = detail::encode_jpeg(*raster, IMAGE_JPEG_QUALITY);
  if (!jpeg) return fail("JPEG 编码失败: {}", jpeg.error().message);
  return EncodedImage{std::move(*jpeg), raster->width, raster->height};
}

}  // namespace norvel::tools
