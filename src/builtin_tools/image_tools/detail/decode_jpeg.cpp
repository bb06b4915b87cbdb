#include "builtin_tools/image_tools/detail/raster.hpp"

#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

namespace norvel::tools::detail {
namespace {

struct DecodeErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void on_decode_error(j_common_ptr info) {
  auto* err = reinterpret_cast<DecodeErrorManager*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

// A damaged picture is refused, not decoded around: a corrupt-data warning (level -1) ends the
// decode like an error. Trace messages (levels 0 and up) are dropped.
void on_decode_message(j_common_ptr info, int level) {
  if (level >= 0) return;
  auto* err = reinterpret_cast<DecodeErrorManager*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

// Far more scans than any encoder writes (a progressive file has about ten); each scan costs a
// pass over the picture, so the limit bounds the decode by the picture's size, whatever the
// file's structure.
constexpr int kMaxScans = 100;

// Called once a row of blocks of a scan is read, and once a row of the picture is made: the
// time is checked at that pace, so a file whose scans cost far more than their bytes (arithmetic
// coding codes a scan of a large picture in a few bytes) ends at its limit.
struct ScanLimit {
  jpeg_progress_mgr base;
  DecodeErrorManager* err;
  DecodeContext const* ctx;
};

void on_progress(j_common_ptr info) {
  auto const* d = reinterpret_cast<j_decompress_ptr>(info);
  auto* limit = reinterpret_cast<ScanLimit*>(info->progress);
  if (d->input_scan_number > kMaxScans) {
    std::snprintf(limit->err->message, sizeof limit->err->message, "too many scans (more than %d)", kMaxScans);
    std::longjmp(limit->err->jump, 1);
  }
  if (limit->ctx->expired()) {
    std::snprintf(limit->err->message, sizeof limit->err->message, "%s", limit->ctx->expired_text().c_str());
    std::longjmp(limit->err->jump, 1);
  }
}

// Kept free of objects with destructors between setjmp and the calls that may jump back.
bool decode_jpeg_into(std::string_view bytes, DecodeContext& ctx, std::vector<std::uint8_t>& row,
                      std::vector<std::uint8_t>& rgb, DecodeErrorManager& err, ScanLimit& scans) {
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_decode_error;
  err.base.emit_message = on_decode_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  scans.base.progress_monitor = on_progress;
  scans.err = &err;
  scans.ctx = &ctx;
  info.progress = &scans.base;
  info.mem->max_memory_to_use = static_cast<long>(IMAGE_DECODE_ALLOC_LIMIT);
  jpeg_mem_src(&info, reinterpret_cast<unsigned char const*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  bool const cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // A multi-scan file keeps every coefficient of the picture (two bytes each, blocks rounded up
  // to whole MCUs); every file keeps a few MCU rows of samples and our output row.
  std::uint64_t const components = static_cast<std::uint64_t>(info.num_components);
  std::uint64_t const padded_w = std::uint64_t{info.image_width} + 32;
  std::uint64_t const padded_h = std::uint64_t{info.image_height} + 32;
  std::uint64_t own = padded_w * components * 32 * 4 + padded_w * 4 + (256u << 10);
  if (jpeg_has_multiple_scans(&info)) own += padded_w * padded_h * components * 2;
  // Shrink on load: the decoder's reduced scales (eighths) cost a fraction of a whole decode, so
  // the smallest one still covering the fitted size is decoded and the resampler does the rest.
  PixelSize const picture{info.image_width, info.image_height};
  PixelSize const target = fitted_size(picture);
  for (unsigned eighths = 1; eighths <= 8; ++eighths) {
    info.scale_num = eighths;
    info.scale_denom = 8;
    jpeg_calc_output_dimensions(&info);
    if (info.output_width >= target.width && info.output_height >= target.height) break;
  }
  // Rows go to the sink as they are made: one row of the decoder's and one of ours beside it.
  DecodePlan plan;
  plan.width = info.image_width;
  plan.height = info.image_height;
  plan.decoder_bytes = own + std::uint64_t{info.output_width} * 7;
  plan.rows = {info.output_width, info.output_height};
  if (!begin_into(ctx, plan, err.message, sizeof err.message)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // The decoder may not grow beyond what it was admitted for.
  info.mem->max_memory_to_use = static_cast<long>(own);
  jpeg_start_decompress(&info);
  std::size_t const width = info.output_width;
  row.resize(width * info.output_components);
  rgb.resize(width * 3);
  bool const inverted = info.saw_Adobe_marker;
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
    std::uint8_t const* out = row.data();
    if (cmyk) {
      // Adobe files store CMYK inverted, which is what the decoder hands back.
      for (std::size_t x = 0; x < width; ++x) {
        unsigned const c = row[x * 4], m = row[x * 4 + 1], yy = row[x * 4 + 2], k = row[x * 4 + 3];
        auto channel = [&](unsigned v) {
          return static_cast<std::uint8_t>(inverted ? v * k / 255 : (255 - v) * (255 - k) / 255);
        };
        rgb[x * 3] = channel(c);
        rgb[x * 3 + 1] = channel(m);
        rgb[x * 3 + 2] = channel(yy);
      }
      out = rgb.data();
    }
    if (!ctx.push(out)) {
      std::snprintf(err.message, sizeof err.message, "%s", ctx.expired_text().c_str());
      jpeg_destroy_decompress(&info);
      return false;
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

Result<Raster> decode_jpeg(std::string_view bytes, DecodeContext& ctx) {
  std::vector<std::uint8_t> row, rgb;
  DecodeErrorManager err;
  ScanLimit scans{};
  if (!decode_jpeg_into(bytes, ctx, row, rgb, err, scans)) return fail("JPEG: {}", err.message);
  return ctx.sink->finish();
}

}  // namespace norvel::tools::detail
