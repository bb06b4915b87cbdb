#include "builtin_tools/image_tools/detail/raster.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>

namespace norvel::tools::detail {
namespace {

Raster drop_alpha(std::uint8_t const* rgba, std::uint32_t width, std::uint32_t height) {
  Raster out;
  out.width = width;
  out.height = height;
  std::size_t const pixels = static_cast<std::size_t>(width) * height;
  out.rgb.resize(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    out.rgb[i * 3] = rgba[i * 4];
    out.rgb[i * 3 + 1] = rgba[i * 4 + 1];
    out.rgb[i * 3 + 2] = rgba[i * 4 + 2];
  }
  return out;
}

Result<Raster> first_animation_frame(std::string_view bytes) {
  WebPData data{reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return fail("WebP: decoder version mismatch");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(
      WebPAnimDecoderNew(&data, &options), &WebPAnimDecoderDelete);
  if (!decoder) return fail("WebP: invalid animation");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) return fail("WebP: invalid animation");
  if (!fits_decode_limit(info.canvas_width, info.canvas_height, 4)) return fail("WebP: image too large to decode");
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) return fail("WebP: frame decode failed");
  return drop_alpha(frame, info.canvas_width, info.canvas_height);
}

}  // namespace

Result<Raster> decode_webp(std::string_view bytes) {
  auto const* data = reinterpret_cast<uint8_t const*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return fail("WebP: invalid header");
  if (features.has_animation) return first_animation_frame(bytes);
  if (!fits_decode_limit(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height), 3))
    return fail("WebP: image too large to decode");
  Raster out;
  out.width = static_cast<std::uint32_t>(features.width);
  out.height = static_cast<std::uint32_t>(features.height);
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  if (!WebPDecodeRGBInto(data, bytes.size(), out.rgb.data(), out.rgb.size(), static_cast<int>(out.width) * 3))
    return fail("WebP: bitstream decode failed");
  return out;
}

}  // namespace norvel::tools::detail
