/*
 * Compresses an 8-bit RGB raster to JPEG in memory with libjpeg. Rows are handed over one at a
 * time, and the output goes through three destination callbacks into a string that starts at its
 * reserved capacity, doubles when full and is cut to length at the end. A library error formats
 * its text and jumps back into encode, which frees the compressor and returns false; encode_jpeg
 * turns that into a failed Result.
 */
#include "builtin_tools/image_tools/detail/raster.hpp"

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>

namespace norvel::tools::detail {
namespace {

struct EncodeErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

// libjpeg requires that error_exit never return, hence the jump. The cast holds only while base
// stays the first member.
void on_encode_error(j_common_ptr info) {
  auto* err = reinterpret_cast<EncodeErrorManager*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

// Writes straight into a string whose capacity was reserved up front.
struct Destination {
  jpeg_destination_mgr base;
  std::string* out;
  std::size_t written = 0;
};

void init_destination(j_compress_ptr info) {
  auto* dest = reinterpret_cast<Destination*>(info->dest);
  // A 10x10 picture reserves about 100 bytes, so the floor starts it at 4096.
  dest->out->resize(std::max<std::size_t>(dest->out->capacity(), 4096));
  dest->base.next_output_byte = reinterpret_cast<JOCTET*>(dest->out->data());
  dest->base.free_in_buffer = dest->out->size();
}

// Called when the buffer is full, so its whole size counts as written: 4096 bytes grow to 8192,
// and writing resumes at offset 4096. The resize may move the string, so the pointer is taken
// anew.
boolean empty_output_buffer(j_compress_ptr info) {
  auto* dest = reinterpret_cast<Destination*>(info->dest);
  std::size_t const used = dest->out->size();
  dest->out->resize(used * 2);
  dest->base.next_output_byte = reinterpret_cast<JOCTET*>(dest->out->data()) + used;
  dest->base.free_in_buffer = dest->out->size() - used;
  return TRUE;
}

void term_destination(j_compress_ptr info) {
  auto* dest = reinterpret_cast<Destination*>(info->dest);
  // With 8192 bytes and 3000 still free, 5192 remain.
  dest->out->resize(dest->out->size() - dest->base.free_in_buffer);
}

bool encode(Raster const& raster, int quality, std::string& out, EncodeErrorManager& err,
            Destination& dest) {
  jpeg_compress_struct info;
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_encode_error;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  dest.base.init_destination = init_destination;
  dest.base.empty_output_buffer = empty_output_buffer;
  dest.base.term_destination = term_destination;
  dest.out = &out;
  info.dest = &dest.base;
  info.image_width = raster.width;
  info.image_height = raster.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::size_t const stride = static_cast<std::size_t>(raster.width) * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row[1] = {const_cast<JSAMPLE*>(raster.rgb.data() + info.next_scanline * stride)};
    jpeg_write_scanlines(&info, row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

Result<std::string> encode_jpeg(Raster const& raster, int quality) {
  // Kept in this frame, not in encode, so a jump skips no destructor of the string.
  std::string out;
  out.reserve(static_cast<std::size_t>(raster.width) * raster.height);
  EncodeErrorManager err;
  Destination dest{};
  if (!encode(raster, quality, out, err, dest)) return fail("{}", err.message);
  return out;
}

}  // namespace norvel::tools::detail
