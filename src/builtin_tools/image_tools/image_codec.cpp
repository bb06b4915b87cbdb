#include "builtin_tools/image_tools/image_codec.hpp"

#include "builtin_tools/image_tools/detail/raster.hpp"

#include <cmath>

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

Result<detail::Raster> decode(std::string_view bytes) {
  switch (recognise(bytes)) {
    case Format::png:
      return detail::decode_png(bytes);
    case Format::jpeg:
      return detail::decode_jpeg(bytes);
    case Format::gif:
      return detail::decode_gif(bytes);
    case Format::webp:
      return detail::decode_webp(bytes);
    case Format::bmp:
      return detail::decode_bmp(bytes);
    case Format::unknown:
      break;
  }
  return fail("The image format could not be determined");
}

}  // namespace

PixelSize fitted_size(PixelSize source) {
  if (std::max(source.width, source.height) <= IMAGE_MAX_SIDE) return source;
  double const ratio = std::min(static_cast<double>(IMAGE_MAX_SIDE) / source.width,
                                static_cast<double>(IMAGE_MAX_SIDE) / source.height);
  auto side = [ratio](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * ratio)));
  };
  return {side(source.width), side(source.height)};
}

Result<EncodedImage> decode_and_resize_image(std::string_view bytes) {
  auto raster = decode(bytes);
  if (!raster) return fail("图片解码失败（不支持的格式或文件损坏）: {}", raster.error().message);
  PixelSize const target = fitted_size({raster->width, raster->height});
  if (target != PixelSize{raster->width, raster->height}) *raster = detail::resize_lanczos3(*raster, target);
  auto jpeg = detail::encode_jpeg(*raster, IMAGE_JPEG_QUALITY);
  if (!jpeg) return fail("JPEG 编码失败: {}", jpeg.error().message);
  return EncodedImage{std::move(*jpeg), raster->width, raster->height};
}

}  // namespace norvel::tools
