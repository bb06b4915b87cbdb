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

Result<Raster> first_animation_frame(std::string_view bytes, WebPBitstreamFeatures const& features,
                                     Admit const& admit) {
  // The animation decoder allocates two RGBA canvases as it is created, and a frame's own
  // decode may hold up to a third canvas-sized ARGB buffer; the canvas size is the header's.
  std::uint64_t const canvas = static_cast<std::uint64_t>(features.width) * static_cast<std::uint64_t>(features.height);
  if (auto admitted = admit(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height),
                            canvas * 4 * 3 + (256u << 10),
                            PixelSize{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)});
      !admitted)
    return fail("WebP: {}", admitted.error().message);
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
  if (static_cast<int>(info.canvas_width) != features.width || static_cast<int>(info.canvas_height) != features.height)
    return fail("WebP: canvas size disagrees with its header");
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) return fail("WebP: frame decode failed");
  return drop_alpha(frame, info.canvas_width, info.canvas_height);
}

}  // namespace

Result<Raster> decode_webp(std::string_view bytes, Admit const& admit) {
  auto const* data = reinterpret_cast<uint8_t const*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return fail("WebP: invalid header");
  if (features.width <= 0 || features.height <= 0) return fail("WebP: invalid header");
  if (features.has_animation) return first_animation_frame(bytes, features, admit);
  auto const width = static_cast<std::uint64_t>(features.width);
  auto const height = static_cast<std::uint64_t>(features.height);
  // A lossless (or undeclared) bitstream decodes through a whole ARGB picture of its own; a lossy
  // one keeps macroblock rows, and a plane for its alpha.
  std::uint64_t own = width * 64 * 4 + (256u << 10);
  if (features.format != 1) own += width * height * 4;
  if (features.has_alpha) own += width * height;
  PixelSize const raster{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  if (auto admitted = admit(width, height, own, raster); !admitted) return fail("WebP: {}", admitted.error().message);
  Raster out;
  out.width = static_cast<std::uint32_t>(features.width);
  out.height = static_cast<std::uint32_t>(features.height);
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  if (!WebPDecodeRGBInto(data, bytes.size(), out.rgb.data(), out.rgb.size(), static_cast<int>(out.width) * 3))
    return fail("WebP: bitstream decode failed");
  return out;
}

}  // namespace norvel::tools::detail
