#include "builtin_tools/image_tools/detail/raster.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>

namespace norvel::tools::detail {
namespace {

// A WebP picture decodes in one call of the library that cannot be stopped part-way, and a few
// bytes of it can stand for a large flat picture; so its work is bounded by its size instead:
// at most this many pixels, which decode within the processor-time limit on a desktop
// processor whatever the bitstream holds.
constexpr std::uint64_t kMaxPixels = 40'000'000;

Result<Raster> first_animation_frame(std::string_view bytes, WebPBitstreamFeatures const& features, DecodeContext& ctx) {
  auto const width = static_cast<std::uint32_t>(features.width);
  auto const height = static_cast<std::uint32_t>(features.height);
  // The animation decoder allocates two RGBA canvases as it is created, and a frame's own
  // decode may hold up to a third canvas-sized ARGB buffer; the canvas size is the header's.
  DecodePlan plan;
  plan.width = width;
  plan.height = height;
  plan.decoder_bytes = std::uint64_t{width} * height * 4 * 3 + (256u << 10) + std::uint64_t{width} * 3;
  plan.rows = {width, height};
  plan.max_pixels = kMaxPixels;
  if (auto begun = ctx.begin(plan); !begun) return fail("WebP: {}", begun.error().message);
  WebPData data{reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return fail("WebP: decoder version mismatch");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                            &WebPAnimDecoderDelete);
  if (!decoder) return fail("WebP: invalid animation");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) return fail("WebP: invalid animation");
  if (info.canvas_width != width || info.canvas_height != height) return fail("WebP: canvas size disagrees with its header");
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) return fail("WebP: frame decode failed");
  if (ctx.expired()) return fail("WebP: {}", ctx.expired_text());
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t const* rgba = frame + static_cast<std::size_t>(y) * width * 4;
    for (std::size_t x = 0; x < width; ++x) {
      row[x * 3] = rgba[x * 4];
      row[x * 3 + 1] = rgba[x * 4 + 1];
      row[x * 3 + 2] = rgba[x * 4 + 2];
    }
    if (!ctx.push(row.data())) return fail("WebP: {}", ctx.expired_text());
  }
  return ctx.sink->finish();
}

}  // namespace

Result<Raster> decode_webp(std::string_view bytes, DecodeContext& ctx) {
  auto const* data = reinterpret_cast<uint8_t const*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return fail("WebP: invalid header");
  if (features.width <= 0 || features.height <= 0) return fail("WebP: invalid header");
  if (features.has_animation) return first_animation_frame(bytes, features, ctx);
  auto const width = static_cast<std::uint32_t>(features.width);
  auto const height = static_cast<std::uint32_t>(features.height);
  // A lossless (or undeclared) bitstream decodes through a whole ARGB picture of its own; a lossy
  // one keeps macroblock rows, and a plane for its alpha. The RGB picture is decoded whole.
  DecodePlan plan;
  plan.width = width;
  plan.height = height;
  plan.decoder_bytes = std::uint64_t{width} * 64 * 4 + (256u << 10);
  if (features.format != 1) plan.decoder_bytes += std::uint64_t{width} * height * 4;
  if (features.has_alpha) plan.decoder_bytes += std::uint64_t{width} * height;
  plan.rows = {width, height};
  plan.keeps_raster = true;
  plan.max_pixels = kMaxPixels;
  if (auto begun = ctx.begin(plan); !begun) return fail("WebP: {}", begun.error().message);
  std::size_t const stride = static_cast<std::size_t>(width) * 3;
  std::vector<std::uint8_t> rgb(stride * height);
  if (!WebPDecodeRGBInto(data, bytes.size(), rgb.data(), rgb.size(), static_cast<int>(stride)))
    return fail("WebP: bitstream decode failed");
  if (ctx.expired()) return fail("WebP: {}", ctx.expired_text());
  for (std::uint32_t y = 0; y < height; ++y)
    if (!ctx.push(rgb.data() + y * stride)) return fail("WebP: {}", ctx.expired_text());
  return ctx.sink->finish();
}

}  // namespace norvel::tools::detail
