/*
 * Turns the bytes of a picture into a size-bounded JPEG while keeping the memory that concurrent
 * decodes hold within shared budgets. A caller can first run the head of a file through
 * reserve_decode_share, which starts a decode only to learn its plan, and then pass the resulting
 * share to decode_and_resize_image. Both go through the same dispatch on signature bytes and the
 * same admit callback, which sees the decoder's plan before the pixels are produced. The lane
 * chosen from bytes and work decides which budget the share comes from.
 */
#include "builtin_tools/image_tools/image_codec.hpp"

#include "builtin_tools/image_tools/detail/decode_budget.hpp"
#include "builtin_tools/image_tools/detail/raster.hpp"
#include "builtin_tools/image_tools/timings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace norvel::tools {
namespace {

enum class Format { png, jpeg, gif, webp, bmp, unknown };

// The length is passed explicitly for PNG and checked first for WebP: substr(8, 4) would throw on
// input shorter than 8 bytes, while the checks at offset 0 merely fail to match, so empty input
// ends as unknown.
Format recognise(std::string_view b) {
  if (b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Format::png;
  if (b.substr(0, 3) == "\xFF\xD8\xFF") return Format::jpeg;
  if (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a") return Format::gif;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return Format::webp;
  if (b.substr(0, 2) == "BM") return Format::bmp;
  return Format::unknown;
}

Result<detail::Raster> decode(std::string_view bytes, detail::DecodeContext& ctx) {
  switch (recognise(bytes)) {
    case Format::png:
      return detail::decode_png(bytes, ctx);
    case Format::jpeg:
      return detail::decode_jpeg(bytes, ctx);
    case Format::gif:
      return detail::decode_gif(bytes, ctx);
    case Format::webp:
      return detail::decode_webp(bytes, ctx);
    case Format::bmp:
      return detail::decode_bmp(bytes, ctx);
    case Format::unknown:
      break;
  }
  return fail("The image format could not be determined");
}

detail::WorkLimit work_limit() { return detail::WorkLimit(image_tool_timings().decode_cpu, decode_cpu_clock()); }

// The pixels a decode goes through: its picture's, or more when it reads beyond it.
std::uint64_t work_of(detail::DecodePlan const& plan) {
  // The product is formed in 128 bits and then clamped, so enormous dimensions saturate instead of
  // wrapping to a small number that would pass for a small picture.
  unsigned __int128 const pixels = static_cast<unsigned __int128>(plan.width) * plan.height;
  std::uint64_t const picture =
      pixels > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(pixels);
  return std::max(picture, plan.work_pixels);
}

// Both limits must hold for the small lane. A 1568x1568 picture is exactly at the pixel limit and
// qualifies; 1569x1568 goes to the large budget however few bytes it needs.
detail::DecodeBudget& lane_for(std::uint64_t bytes, std::uint64_t work) {
  if (bytes <= IMAGE_SMALL_DECODE_SHARE && work <= IMAGE_SMALL_DECODE_PIXELS) return detail::DecodeBudget::small_pictures();
  return detail::DecodeBudget::process();
}

// The request is cut to the lane's capacity, so a picture needing more than the whole budget asks
// for all of it rather than for an amount that could never be free.
DecodeShare take_share(std::uint64_t bytes, std::uint64_t work) {
  auto& lane = lane_for(bytes, work);
  return DecodeShare{lane.acquire(std::min(bytes, lane.capacity()))};
}

}  // namespace

PixelSize fitted_size(PixelSize source) {
  if (std::max(source.width, source.height) <= IMAGE_MAX_SIDE) return source;
  // The smaller ratio wins so that both sides fit: 3136x1000 gives 0.5 and becomes 1568x500. A
  // very thin picture such as 10000x2 would round to a height of 0, which the lower bound lifts to
  // 1.
  double const ratio = std::min(static_cast<double>(IMAGE_MAX_SIDE) / source.width,
                                static_cast<double>(IMAGE_MAX_SIDE) / source.height);
  auto side = [ratio](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * ratio)));
  };
  return {side(source.width), side(source.height)};
}

DecodeShare reserve_decode_share(std::string_view head, std::uint64_t file_bytes) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> need;  // bytes, work
  auto const limit = work_limit();
  detail::DecodeContext probe;
  probe.limit = &limit;
  probe.file_bytes = file_bytes;
  // Failing here is how the probe stops: the plan is recorded first, then the error ends the
  // decode. The decode result is therefore ignored and only `need` tells whether a size was found.
  probe.admit = [&need, file_bytes](detail::DecodePlan const& plan) -> Result<void> {
    need.emplace(detail::decode_peak_bytes(plan) + file_bytes, work_of(plan));
    return fail("measured");  // nothing is decoded from the head
  };
  (void)decode(head, probe);
  if (need) return take_share(need->first, need->second);
  // Refused from its header, or failing before it tells its size with the whole file in view:
  // the decode ends before it holds more than the bytes.
  if (probe.refusal || head.size() >= file_bytes) return take_share(file_bytes, 0);
  // The size is still unknown, so the highest work value forces the large lane, and take_share
  // trims the byte count to that lane's capacity.
  return take_share(file_bytes + IMAGE_DECODE_ALLOC_LIMIT, std::numeric_limits<std::uint64_t>::max());
}

Result<EncodedImage> decode_and_resize_image(std::string_view bytes) { return decode_and_resize_image(bytes, {}); }

Result<EncodedImage> decode_and_resize_image(std::string_view bytes, DecodeShare share) {
  auto const limit = work_limit();
  detail::DecodeContext ctx;
  ctx.limit = &limit;
  ctx.file_bytes = bytes.size();
  // Held until the JPEG is written: the bytes, the decoder's buffers and the sink live that long.
  ctx.admit = [&share, file_bytes = bytes.size()](detail::DecodePlan const& plan) -> Result<void> {
    std::uint64_t const total = detail::decode_peak_bytes(plan) + file_bytes;
    std::uint64_t const work = work_of(plan);
    // `holder` is null for a share that was never reserved, in which case the callback takes one
    // now, with the bytes already in memory.
    auto* const holder = share.lease.budget();
    auto& lane = lane_for(total, work);
    // A share in the large pictures' budget serves a small picture too; the other way round not.
    bool const fits_lane = holder == &lane || holder == &detail::DecodeBudget::process();
    // The need is capped at the holder's capacity because the reservation was capped the same way;
    // comparing the raw total would make a picture larger than the budget give up a full lease
    // just to ask for it again.
    if (holder != nullptr && fits_lane && std::min(total, holder->capacity()) <= share.lease.bytes()) {
      share.lease.shrink_to(std::min(total, holder->capacity()));
      return ok();
    }
    // The old lease is dropped in a statement of its own. In a single assignment take_share would
    // run first and wait for room while this decode still held its old share.
    share.lease = {};
    share = take_share(total, work);
    return ok();
  };
  auto raster = decode(bytes, ctx);
  if (!raster) return fail("图片解码失败（不支持的格式或文件损坏）: {}", raster.error().message);
  auto jpeg = detail::encode_jpeg(*raster, IMAGE_JPEG_QUALITY);
  if (!jpeg) return fail("JPEG 编码失败: {}", jpeg.error().message);
  return EncodedImage{std::move(*jpeg), raster->width, raster->height};
}

}  // namespace norvel::tools
