/*
 * Decides whether a picture may be decoded and keeps the decode within its processor time. begin()
 * checks the plan, asks for admission and only then creates the sink, so it must succeed before
 * push() is called. The two estimates add up the memory a plan needs, one for decoding by rows and
 * one for holding the whole picture.
 */
#include "builtin_tools/image_tools/detail/raster.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace norvel::tools::detail {
namespace {

using Wide = unsigned __int128;

// A sum beyond 64 bits becomes the largest value, so it still compares as too large instead of
// wrapping to a small one.
std::uint64_t saturated(Wide total) {
  Wide const most = std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(total > most ? most : total);
}

// Clamped before narrowing: a width of 4294967297 would otherwise turn into 1.
PixelSize picture_of(DecodePlan const& plan) {
  return {static_cast<std::uint32_t>(std::min<std::uint64_t>(plan.width, UINT32_MAX)),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(plan.height, UINT32_MAX))};
}

}  // namespace

WorkLimit::WorkLimit(std::chrono::nanoseconds limit, ThreadCpuClock clock)
    : clock_(std::move(clock)),
      deadline_(clock_() + limit),
      text_(fmt::format("decoding took more than {} s of processor time",
                        std::chrono::duration<double>(limit).count())) {}

bool WorkLimit::expired(std::chrono::nanoseconds elsewhere) const { return clock_() + elsewhere > deadline_; }

Result<void> DecodeContext::begin(DecodePlan const& plan) {
  if (plan.width == 0 || plan.height == 0) return refuse("empty image");
  if (whole_decode_peak_bytes(plan) > IMAGE_DECODE_ALLOC_LIMIT) return refuse("image too large to decode");
  if (plan.max_pixels != 0 && Wide(plan.width) * plan.height > plan.max_pixels)
    return refuse(fmt::format("image too large to decode (more than {} megapixels)", plan.max_pixels / 1'000'000));
  if (plan.file_too_short) return refuse("truncated file: too short for the pixels its header claims");
  // Asked after the checks, so a refused plan takes no share.
  if (admit) {
    if (auto admitted = admit(plan); !admitted) return admitted.error();
  }
  sink.emplace(plan.rows, fitted_size(picture_of(plan)), limit ? limit->clock() : ThreadCpuClock{});
  return ok();
}

Error DecodeContext::refuse(std::string text) {
  refusal = text;
  return fail(std::move(text));
}

// The row is handed on before the time is checked; false tells the decoder to stop.
bool DecodeContext::push(std::uint8_t const* rgb) {
  sink->push(rgb);
  return !expired();
}

bool begin_into(DecodeContext& ctx, DecodePlan const& plan, char* message, std::size_t size) {
  auto begun = ctx.begin(plan);
  if (begun) return true;
  std::string const& text = begun.error().message;
  // Leaves room for the terminator, so `size` must be at least 1; a buffer of 8 keeps 7
  // characters.
  std::size_t const n = std::min(text.size(), size - 1);
  text.copy(message, n);
  message[n] = '\0';
  return false;
}

std::uint64_t decode_peak_bytes(DecodePlan const& plan) {
  PixelSize const target = fitted_size(picture_of(plan));
  Wide total = Wide(plan.decoder_bytes) + RowSink::held_bytes(plan.rows, target);
  // Counted only for a decoder that holds its whole picture: 1000 x 1000 pixels add 3,000,000
  // bytes.
  if (plan.keeps_raster) total += Wide(plan.rows.width) * plan.rows.height * 3;
  total += Wide(target.width) * target.height;  // the JPEG's reserved buffer
  return saturated(total);
}

std::uint64_t whole_decode_peak_bytes(DecodePlan const& plan) {
  PixelSize const target = fitted_size(picture_of(plan));
  Wide const target_pixels = Wide(target.width) * target.height;
  // Counts the full raster whatever `keeps_raster` says, so begin() applies the same limit to
  // decoders that work by rows.
  Wide total = Wide(plan.decoder_bytes) + Wide(plan.width) * plan.height * 3;
  if (target.width != plan.width || target.height != plan.height) {
    // The scaled copy, one float row of source width, and the taps of every output row and
    // column (about six source pixels per output pixel of shrink, a float each).
    total += target_pixels * 3 + Wide(plan.width) * 3 * sizeof(float);
    total += (Wide(plan.width) + plan.height) * 6 * sizeof(float) + (Wide(target.width) + target.height) * 64;
  }
  total += target_pixels;
  return saturated(total);
}

}  // namespace norvel::tools::detail
