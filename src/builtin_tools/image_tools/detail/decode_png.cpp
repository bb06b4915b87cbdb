#include "builtin_tools/image_tools/detail/raster.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <optional>

namespace norvel::tools::detail {
namespace {

struct PngSource {
  std::string_view bytes;
  DecodeContext* ctx;
  std::size_t offset = 0;
  char message[256] = {};
};

void on_png_error(png_structp png, png_const_charp text) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::strncpy(src->message, text, sizeof src->message - 1);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// Every read, of a chunk's head, of a skipped chunk's data or of a piece of the pixel data,
// checks the time: whatever the file's structure, the decode cannot outlast its limit by more
// than one read.
void on_png_read(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->ctx->expired()) png_error(png, src->ctx->expired_text().c_str());
  if (src->bytes.size() - src->offset < length) png_error(png, "unexpected end of data");
  std::memcpy(out, src->bytes.data() + src->offset, length);
  src->offset += length;
}

std::uint32_t big_endian(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) | (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// IHDR always comes first, at a fixed place; read from there, the plan is made before libpng
// reads any of the chunks that follow.
struct Header {
  std::uint32_t width, height;
  unsigned depth, color;
  bool interlaced;
};

std::optional<Header> read_header(std::string_view b) {
  if (b.size() < 29 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return Header{big_endian(b, 16), big_endian(b, 20), static_cast<unsigned char>(b[24]), static_cast<unsigned char>(b[25]),
                b[28] != 0};
}

unsigned channels_of(unsigned color) {
  switch (color) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

// Deflate gives at most 1032 bytes for one byte of its stream (a 258-byte match in two bits); a
// file too short to hold the pixels its header claims is refused before anything is inflated.
bool too_short_for_its_pixels(Header const& h, std::uint64_t file_bytes) {
  unsigned __int128 const pixel_bytes =
      static_cast<unsigned __int128>(h.width) * h.height * channels_of(h.color) * std::max(h.depth, 1u) / 8;
  return pixel_bytes > static_cast<unsigned __int128>(file_bytes) * 1032 + 4096;
}

// Kept free of objects with destructors between setjmp and the calls that may jump back.
bool decode_png_into(PngSource& src, std::vector<std::uint8_t>& row, PictureBytes& whole,
                     std::vector<png_bytep>& rows) {
  DecodeContext& ctx = *src.ctx;
  std::optional<Header> const header = read_header(src.bytes);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, on_png_error, on_png_warning);
  if (!png) {
    std::strcpy(src.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::strcpy(src.message, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // No limit of its own on the sides; the decode limit is the only one.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  // Text, colour profiles and every other ancillary or unknown chunk are skipped without being
  // inflated or stored: only IHDR, PLTE, tRNS and the pixel data are read. Chunks after the
  // pixel data are never reached.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  // The chunks' CRCs and the pixel data's Adler-32 are not checked: they guard against damage in
  // transit, not against a hostile file, and cost a tenth of the decode. A damaged file gives
  // wrong pixels instead of an error; every limit on its structure and its time still holds.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#if defined(PNG_SET_OPTION_SUPPORTED) && defined(PNG_IGNORE_ADLER32)
  png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  png_set_read_fn(png, &src, on_png_read);
  if (header) {
    // libpng's two rows at up to 16-bit RGBA, the inflate state and chunk buffers; the picture
    // itself only when its rows come interlaced.
    DecodePlan plan;
    plan.width = header->width;
    plan.height = header->height;
    plan.decoder_bytes = 2 * (std::uint64_t{header->width} * 8 + 1) + (256u << 10) +
                         (header->interlaced ? std::uint64_t{header->height} * sizeof(png_bytep) : std::uint64_t{header->width} * 3);
    plan.rows = {header->width, header->height};
    plan.keeps_raster = header->interlaced;
    plan.file_too_short = too_short_for_its_pixels(*header, ctx.file_bytes);
    if (!begin_into(ctx, plan, src.message, sizeof src.message)) {
      png_destroy_read_struct(&png, &info, nullptr);
      return false;
    }
  }
  png_read_info(png, info);
  png_uint_32 const width = png_get_image_width(png, info);
  png_uint_32 const height = png_get_image_height(png, info);
  if (!header || header->width != width || header->height != height) png_error(png, "unexpected header layout");
  int const color = png_get_color_type(png, info);
  // Everything becomes 8-bit RGB; alpha is dropped as stored, never composited.
  png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_strip_alpha(png);
  int const passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  std::size_t const stride = static_cast<std::size_t>(width) * 3;
  if (png_get_rowbytes(png, info) != stride) png_error(png, "unexpected row layout");
  if (passes == 1) {
    // Each row goes to the sink as it is inflated; the picture is never held whole.
    row.resize(stride);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, row.data(), nullptr);
      if (!ctx.push(row.data())) png_error(png, ctx.expired_text().c_str());
    }
  } else {
    // Interlaced rows come in seven passes over the whole picture, which is held for them.
    whole.resize(stride * height);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = whole.data() + y * stride;
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, rows[y], nullptr);
        if (ctx.expired()) png_error(png, ctx.expired_text().c_str());
      }
    for (png_uint_32 y = 0; y < height; ++y)
      if (!ctx.push(rows[y])) png_error(png, ctx.expired_text().c_str());
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

Result<Raster> decode_png(std::string_view bytes, DecodeContext& ctx) {
  PngSource src{bytes, &ctx};
  std::vector<std::uint8_t> row;
  PictureBytes whole;
  std::vector<png_bytep> rows;
  if (!decode_png_into(src, row, whole, rows)) return fail("PNG: {}", src.message);
  return ctx.sink->finish();
}

}  // namespace norvel::tools::detail
