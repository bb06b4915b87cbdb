#include "builtin_tools/image_tools/detail/raster.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace norvel::tools::detail {
namespace {

struct PngSource {
  std::string_view bytes;
  std::size_t offset = 0;
  char message[256] = {};
};

void on_png_error(png_structp png, png_const_charp text) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::strncpy(src->message, text, sizeof src->message - 1);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_read(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->bytes.size() - src->offset < length) png_error(png, "unexpected end of data");
  std::memcpy(out, src->bytes.data() + src->offset, length);
  src->offset += length;
}

// Kept free of objects with destructors between setjmp and the calls that may jump back.
bool decode_png_into(PngSource& src, Admit const& admit, Raster& out, std::vector<png_bytep>& rows) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, on_png_error, on_png_warning);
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
  // No limit of its own on the sides; the pixel budget below is the only one.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_read_fn(png, &src, on_png_read);
  png_read_info(png, info);
  png_uint_32 const width = png_get_image_width(png, info);
  png_uint_32 const height = png_get_image_height(png, info);
  int const color = png_get_color_type(png, info);
  // libpng's two rows at up to 16-bit RGBA, the row pointers, the inflate state and chunk buffers.
  std::uint64_t const own = 2 * (static_cast<std::uint64_t>(width) * 8 + 1) + std::uint64_t{height} * sizeof(png_bytep) +
                            (256u << 10);
  if (!admit_into(admit, width, height, own, PixelSize{width, height}, src.message, sizeof src.message)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Everything becomes 8-bit RGB; alpha is dropped as stored, never composited.
  png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 3) png_error(png, "unexpected row layout");
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.rgb.data() + static_cast<std::size_t>(y) * width * 3;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

Result<Raster> decode_png(std::string_view bytes, Admit const& admit) {
  PngSource src{bytes};
  Raster out;
  std::vector<png_bytep> rows;
  if (!decode_png_into(src, admit, out, rows)) return fail("PNG: {}", src.message);
  return out;
}

}  // namespace norvel::tools::detail
