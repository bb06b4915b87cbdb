// What every decoder shares: the plan it is admitted on, its time limit, and where its rows go.
#pragma once

#include "builtin_tools/image_tools/image_codec.hpp"
#include "builtin_tools/image_tools/timings.hpp"
#include "platform/large_pages.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::tools::detail {

// 8-bit RGB, rows top to bottom, no padding.
struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// A buffer of a whole picture's size that a decoder fills: on huge pages where the system has
// them, since first touching fresh memory 4 KiB at a time can cost as much as the decode.
using PictureBytes = std::vector<std::uint8_t, platform::LargePageAllocator<std::uint8_t>>;

// What a decoder knows from the header, before it allocates anything that grows with the
// picture.
struct DecodePlan {
  std::uint64_t width = 0;   // the picture's own size, which the output is fitted from
  std::uint64_t height = 0;
  std::uint64_t decoder_bytes = 0;  // the decoder's own buffers, beside any raster it keeps
  PixelSize rows{};                 // the rows it hands over; smaller than the picture for a reduced decode
  bool keeps_raster = false;        // it holds all its rows (3 bytes a pixel) before handing them over
  std::uint64_t work_pixels = 0;    // the pixels it decodes, when more than its rows (a frame beyond its screen)
  bool file_too_short = false;      // the whole file cannot hold the pixels the header claims
  // For a decoder whose work cannot be stopped part-way: the most pixels it may take on.
  std::uint64_t max_pixels = 0;
};

// Called once a decoder has its plan. Passing it means the whole decode fits its limit and holds
// its share of the budget; a failure text is the decoder's to return.
using Admit = std::function<Result<void>(DecodePlan const&)>;

// A deadline on processor time, started when made: the calling thread's, and that of any helper
// thread working for it, which the caller adds.
class WorkLimit {
 public:
  WorkLimit(std::chrono::nanoseconds limit, ThreadCpuClock clock);
  // Reads the clock: decoders ask once a row (or a scan's row of blocks), never per pixel.
  // `elsewhere` is what helper threads of this decode have spent so far.
  bool expired(std::chrono::nanoseconds elsewhere = {}) const;
  std::string const& text() const { return text_; }
  // The clock this limit reads, for a helper thread to measure itself with.
  ThreadCpuClock const& clock() const { return clock_; }

 private:
  ThreadCpuClock clock_;
  std::chrono::nanoseconds deadline_;
  std::string text_;
};

// Takes a decoder's rows top to bottom and gives the picture fitted to the longest side: kept as
// they come when they fit already, else resampled as they arrive with a three-lobe Lanczos
// filter, so that a picture being scaled is never held at its full size. The filter's taps are
// weighed in the same order whichever way the rows arrive, so the result depends only on them.
//
// A large picture is resampled on a thread of its own, a few rows behind the decoder, so the two
// share the time instead of adding up; that thread measures itself with the clock given, and
// helper_cpu() is what it has spent.
class RowSink {
 public:
  RowSink(PixelSize rows, PixelSize target, ThreadCpuClock helper_clock = {});
  ~RowSink();
  RowSink(RowSink&&) noexcept;
  RowSink& operator=(RowSink&&) noexcept;

  // One row of `rows.width` pixels; at most `rows.height` of them.
  void push(std::uint8_t const* rgb);
  // After the last row.
  Raster finish();
  // The processor time of the resampling thread so far; zero without one.
  std::chrono::nanoseconds helper_cpu() const;

  // The most a sink for these sizes holds, the fitted picture included.
  static std::uint64_t held_bytes(PixelSize rows, PixelSize target);

 private:
  struct Resampler;
  struct Helper;
  std::unique_ptr<Resampler> resampler_;
  Raster out_;
  std::uint32_t pushed_ = 0;
  std::unique_ptr<Helper> helper_;  // last: it stops before what it works on goes
};

// A decode in progress: its admission, its time limit and, once admitted, its rows' sink.
struct DecodeContext {
  Admit admit;
  WorkLimit const* limit = nullptr;
  // The whole file's size. A probe of the file's head sees fewer bytes than this.
  std::uint64_t file_bytes = 0;
  // Set when the header's claims were refused (too large, or more pixels than the file can
  // hold): the picture is answered without decoding anything.
  std::optional<std::string> refusal;
  std::optional<RowSink> sink;

  // Admits the plan and makes the sink for it.
  Result<void> begin(DecodePlan const& plan);
  // A refusal of what the header claims, remembered as such.
  Error refuse(std::string text);
  bool expired() const {
    return limit != nullptr && limit->expired(sink ? sink->helper_cpu() : std::chrono::nanoseconds{});
  }
  std::string const& expired_text() const { return limit->text(); }
  // Hands one row to the sink; false once the time is up.
  bool push(std::uint8_t const* rgb);
};

// begin() for decoders that jump back on error: run in a frame of its own, a refusal copied into
// `message` (at most `size` bytes with its terminator).
bool begin_into(DecodeContext& ctx, DecodePlan const& plan, char* message, std::size_t size);

// Each gives the fitted picture, or the decoder's own error text.
Result<Raster> decode_png(std::string_view bytes, DecodeContext& ctx);
Result<Raster> decode_jpeg(std::string_view bytes, DecodeContext& ctx);
Result<Raster> decode_gif(std::string_view bytes, DecodeContext& ctx);
Result<Raster> decode_webp(std::string_view bytes, DecodeContext& ctx);
Result<Raster> decode_bmp(std::string_view bytes, DecodeContext& ctx);

// The most the normalisation on this plan holds at once: the decoder's buffers, any raster it
// keeps, the sink and the JPEG's reserved buffer.
std::uint64_t decode_peak_bytes(DecodePlan const& plan);
// The same for the picture decoded whole and then scaled: what the decode limit is judged on, so
// that the pictures refused do not depend on how a decoder goes about them.
std::uint64_t whole_decode_peak_bytes(DecodePlan const& plan);

// The whole picture through a sink: what a decoder that streams its rows ends at.
Raster resize_lanczos3(Raster const& source, PixelSize target);

Result<std::string> encode_jpeg(Raster const& raster, int quality);

}  // namespace norvel::tools::detail
