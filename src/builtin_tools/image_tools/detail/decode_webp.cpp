#include "builtin_tools/image_tools/detail/raster.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <memory>

namespace norvel::tools::detail {
namespace {

// A WebP bitstream's pixels can come all at once from its last few bytes (a flat lossy picture
// codes nothing past its block modes), and the library cannot be stopped within a call; so its
// size is bounded as well: at most this many pixels, which a desktop processor decodes in about
// a second whatever the bitstream holds.
constexpr std::uint64_t kMaxPixels = 40'000'000;

// The bitstream is handed to the library a piece more at a time, the time limit checked in
// between: the costly bitstreams (noise, many literals) cost by the byte, so each piece's decode
// stays short. A lossless decode that runs out of bytes starts again from a few rows back, so a
// piece holds about eight rows' worth, within these bounds.
constexpr std::size_t kLeastPiece = 4096;
constexpr std::size_t kMostPiece = 1u << 20;

// Decodes one still bitstream (a file, or an animation frame's) of `height` rows into `rgb`.
Result<void> decode_in_pieces(std::string_view bytes, std::uint32_t height, std::uint8_t* rgb, std::size_t size,
                              int stride, DecodeContext& ctx) {
  std::size_t const piece = std::clamp<std::size_t>(bytes.size() / height * 8, kLeastPiece, kMostPiece);
  std::unique_ptr<WebPIDecoder, decltype(&WebPIDelete)> decoder(WebPINewRGB(MODE_RGB, rgb, size, stride),
                                                                &WebPIDelete);
  if (!decoder) return fail("WebP: bitstream decode failed");
  auto const* data = reinterpret_cast<uint8_t const*>(bytes.data());
  for (std::size_t fed = std::min(piece, bytes.size());; fed = std::min(fed + piece, bytes.size())) {
    VP8StatusCode const status = WebPIUpdate(decoder.get(), data, fed);
    if (status == VP8_STATUS_OK) return ok();
    if (status != VP8_STATUS_SUSPENDED || fed == bytes.size()) return fail("WebP: bitstream decode failed");
    if (ctx.expired()) return fail("WebP: {}", ctx.expired_text());
  }
}

Result<Raster> push_rows(std::uint8_t const* rgb, std::size_t stride, std::uint32_t height, DecodeContext& ctx) {
  if (ctx.expired()) return fail("WebP: {}", ctx.expired_text());
  for (std::uint32_t y = 0; y < height; ++y)
    if (!ctx.push(rgb + y * stride)) return fail("WebP: {}", ctx.expired_text());
  return ctx.sink->finish();
}

// The first frame on its canvas: what the frame does not cover is black, as a transparent
// canvas is once alpha is dropped. The first frame of an animation is drawn on an empty canvas,
// so no blending is involved; the library keeps every frame inside the canvas.
Result<Raster> first_animation_frame(std::string_view bytes, WebPBitstreamFeatures const& features, DecodeContext& ctx) {
  auto const width = static_cast<std::uint32_t>(features.width);
  auto const height = static_cast<std::uint32_t>(features.height);
  // The frame's RGB (at most the canvas), a lossless frame's own ARGB picture or a lossy one's
  // alpha plane, and a canvas row.
  DecodePlan plan;
  plan.width = width;
  plan.height = height;
  plan.decoder_bytes = std::uint64_t{width} * height * (3 + 4) + std::uint64_t{width} * (64 * 4 + 3) + (256u << 10);
  plan.rows = {width, height};
  plan.max_pixels = kMaxPixels;
  if (auto begun = ctx.begin(plan); !begun) return fail("WebP: {}", begun.error().message);
  WebPData data{reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()};
  std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)> demux(WebPDemux(&data), &WebPDemuxDelete);
  if (!demux) return fail("WebP: invalid animation");
  if (WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH) != width || WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT) != height)
    return fail("WebP: canvas size disagrees with its header");
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return fail("WebP: frame decode failed");
  std::unique_ptr<WebPIterator, decltype(&WebPDemuxReleaseIterator)> held(&frame, &WebPDemuxReleaseIterator);
  auto const frame_width = static_cast<std::uint32_t>(frame.width);
  auto const frame_height = static_cast<std::uint32_t>(frame.height);
  auto const left = static_cast<std::uint32_t>(frame.x_offset);
  auto const top = static_cast<std::uint32_t>(frame.y_offset);
  if (frame_width == 0 || frame_height == 0 || left + frame_width > width || top + frame_height > height)
    return fail("WebP: frame decode failed");
  std::size_t const frame_stride = std::size_t{frame_width} * 3;
  std::size_t const frame_size = frame_stride * frame_height;
  PictureBytes pixels(frame_size);
  std::string_view const bitstream(reinterpret_cast<char const*>(frame.fragment.bytes), frame.fragment.size);
  auto decoded = decode_in_pieces(bitstream, frame_height, pixels.data(), frame_size, static_cast<int>(frame_stride), ctx);
  if (!decoded) return decoded.error();
  if (frame_width == width && frame_height == height) return push_rows(pixels.data(), frame_stride, height, ctx);
  std::vector<std::uint8_t> row(std::size_t{width} * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(row.begin(), row.end(), 0);
    if (y >= top && y < top + frame_height)
      std::copy_n(pixels.data() + (y - top) * frame_stride, frame_stride, row.data() + std::size_t{left} * 3);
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
  PictureBytes rgb(stride * height);
  if (auto decoded = decode_in_pieces(bytes, height, rgb.data(), stride * height, static_cast<int>(stride), ctx); !decoded)
    return decoded.error();
  return push_rows(rgb.data(), stride, height, ctx);
}

}  // namespace norvel::tools::detail
