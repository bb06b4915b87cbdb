/*
 * Builds picture files in memory and returns them as byte strings. The PNG, GIF and BMP ones are
 * written field by field: small writers place the integers, a zlib wrapper compresses rows or
 * filler, and a bit packer lays out LZW codes. The JPEG and WebP ones come from libjpeg and
 * libwebp, set up for many scans or for costly content. The claiming builders write sides into a
 * header without matching them to the data behind it.
 */
#include "support/hostile_pictures.hpp"

#include <cstdio>
#include <jpeglib.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace norvel::test::hostile {
namespace {

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Low byte first, as GIF and BMP want it: 300 in two bytes is 2C 01. `bytes` must not pass 4,
// since shifting a 32-bit value by 32 is undefined.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out += type;
  out += data;
  // The checksum covers type and data but not the length. `data` needs a non-null pointer even
  // when empty: zlib's crc32 answers null with its starting value, which would lose the type's
  // share.
  uLong crc = crc32(0, reinterpret_cast<Bytef const*>(type.data()), static_cast<uInt>(type.size()));
  crc = crc32(crc, reinterpret_cast<Bytef const*>(data.data()), static_cast<uInt>(data.size()));
  put_be32(out, static_cast<std::uint32_t>(crc));
  return out;
}

std::string png_header(std::uint32_t width, std::uint32_t height, int colour_type, bool interlaced) {
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += static_cast<char>(8);
  ihdr += static_cast<char>(colour_type);
  ihdr += '\0';
  ihdr += '\0';
  ihdr += static_cast<char>(interlaced ? 1 : 0);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr);
}

// Deflates what `feed` hands over, piece by piece, into one zlib stream.
class Deflater {
 public:
  Deflater() {
    if (deflateInit(&z_, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
  }
  ~Deflater() { deflateEnd(&z_); }
  void add(std::string_view data, bool last = false) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    int const flush = last ? Z_FINISH : Z_NO_FLUSH;
    // Without `last` the loop ends once the input is used up, and what zlib still holds comes out
    // in a later call. With it, a completely filled buffer may mean more is waiting, so the loop
    // goes on until room is left over.
    do {
      unsigned char buffer[1 << 16];
      z_.next_out = buffer;
      z_.avail_out = sizeof buffer;
      deflate(&z_, flush);
      out_.append(reinterpret_cast<char const*>(buffer), sizeof buffer - z_.avail_out);
    } while (z_.avail_in > 0 || (last && z_.avail_out == 0));
  }
  std::string take() { return std::move(out_); }

 private:
  z_stream z_{};
  std::string out_;
};

std::string zeros_deflated(std::size_t bytes) {
  Deflater d;
  std::string const block(1 << 20, '\0');
  for (std::size_t done = 0; done < bytes; done += block.size())
    d.add(std::string_view(block).substr(0, std::min(block.size(), bytes - done)));
  d.add({}, true);
  return d.take();
}

// The pixel data of a picture of one colour: every row, of every interlace pass, alike.
std::string flat_idat(std::uint32_t width, std::uint32_t height, Colour colour, bool interlaced) {
  struct Pass {
    std::uint32_t x0, dx, y0, dy;
  };
  // A plain picture is one pass stepping by 1; the seven others are PNG's Adam7 passes, in the
  // order a decoder reads them.
  std::vector<Pass> passes = {{0, 1, 0, 1}};
  if (interlaced) passes = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4}, {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
  Deflater d;
  for (auto const& p : passes) {
    // Rounds up the columns this pass touches: at width 10 the first pass takes (10 - 0 + 7) / 8 =
    // 2, columns 0 and 8. The comparison keeps the unsigned subtraction from wrapping when the
    // picture ends before x0.
    std::uint32_t const w = width > p.x0 ? (width - p.x0 + p.dx - 1) / p.dx : 0;
    std::uint32_t const h = height > p.y0 ? (height - p.y0 + p.dy - 1) / p.dy : 0;
    if (w == 0 || h == 0) continue;
    std::string row(1 + static_cast<std::size_t>(w) * 3, '\0');
    for (std::uint32_t x = 0; x < w; ++x) {
      row[1 + x * 3] = static_cast<char>(colour.r);
      row[2 + x * 3] = static_cast<char>(colour.g);
      row[3 + x * 3] = static_cast<char>(colour.b);
    }
    // Rows in batches, so a tall picture is not one call per row.
    std::string batch;
    for (std::uint32_t y = 0; y < h; ++y) {
      batch += row;
      if (batch.size() >= (1u << 20)) {
        d.add(batch);
        batch.clear();
      }
    }
    d.add(batch);
  }
  d.add({}, true);
  return d.take();
}

// IDAT chunks hold at most what a chunk may; larger data is split.
std::string idat_chunks(std::string const& data) {
  std::string out;
  // 1 GiB stays under PNG's chunk limit of 2^31 - 1 bytes; decoders join the pieces, so a cut may
  // fall anywhere.
  constexpr std::size_t kPiece = 1u << 30;
  for (std::size_t at = 0; at < data.size(); at += kPiece)
    out += png_chunk("IDAT", std::string_view(data).substr(at, std::min(kPiece, data.size() - at)));
  if (data.empty()) out += png_chunk("IDAT", "");
  return out;
}

// LZW codes, least significant bit first, in the sub-blocks of at most 255 bytes a GIF holds.
class GifCodes {
 public:
  // New bits go in above those still waiting, so at most 7 stay behind. Codes 4, 1 and 6 at 3 bits
  // each make 4 + 8 + 384 = 0x18C: byte 8C goes out and one bit waits.
  void put(std::uint32_t code, int width) {
    bits_ |= static_cast<std::uint64_t>(code) << count_;
    count_ += width;
    while (count_ >= 8) {
      bytes_ += static_cast<char>(bits_ & 0xFF);
      bits_ >>= 8;
      count_ -= 8;
    }
  }
  // Call once, after the last put(): a partial byte is padded with zero bits. 600 bytes become
  // blocks of 255, 255 and 90, then the empty block that ends the data.
  std::string blocks() {
    if (count_ > 0) bytes_ += static_cast<char>(bits_ & 0xFF);
    count_ = 0;
    std::string out;
    for (std::size_t at = 0; at < bytes_.size(); at += 255) {
      std::size_t const n = std::min<std::size_t>(255, bytes_.size() - at);
      out += static_cast<char>(n);
      out.append(bytes_, at, n);
    }
    out += '\0';
    return out;
  }

 private:
  std::uint64_t bits_ = 0;
  int count_ = 0;
  std::string bytes_;
};

}  // namespace

std::string png_with_inflating_chunks(std::uint32_t width, std::uint32_t height, Colour colour, int chunks,
                                      std::size_t inflated_bytes) {
  std::string const stream = zeros_deflated(inflated_bytes);
  std::string out = png_header(width, height, 2, false);
  // A name, its NUL and compression method 0 precede the stream; the explicit length keeps the
  // embedded NULs. This chunk comes on top of `chunks`: 3 gives one iCCP, two zTXt and one iTXt.
  out += png_chunk("iCCP", std::string("profile\0\0", 9) + stream);
  for (int i = 0; i < chunks; ++i) {
    if (i % 2 == 0)
      out += png_chunk("zTXt", std::string("Comment\0\0", 9) + stream);
    else
      out += png_chunk("iTXt", std::string("Comment\0\1\0\0\0", 12) + stream);
  }
  out += idat_chunks(flat_idat(width, height, colour, false));
  out += png_chunk("IEND", "");
  return out;
}

std::string flat_png(std::uint32_t width, std::uint32_t height, Colour colour, bool interlaced) {
  std::string out = png_header(width, height, 2, interlaced);
  out += idat_chunks(flat_idat(width, height, colour, interlaced));
  out += png_chunk("IEND", "");
  return out;
}

// The height goes into the header alone, so the work done here follows the width.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  Deflater d;
  d.add(std::string(1 + width, '\x40'), true);
  std::string out = png_header(width, height, 0, false);
  out += png_chunk("IDAT", d.take());
  out += png_chunk("IEND", "");
  return out;
}

std::string gif_with_large_frame(std::uint16_t screen_width, std::uint16_t screen_height, std::uint16_t frame_width,
                                 std::uint16_t frame_height, bool interlaced) {
  std::string out = "GIF89a";
  put_le(out, screen_width, 2);
  put_le(out, screen_height, 2);
  out += static_cast<char>(0x80);  // a global table of two colours
  out += '\0';
  out += '\0';
  out += std::string("\0\0\0\xDC\x14\x14", 6);  // black, red
  out += ',';
  put_le(out, 0, 2);
  put_le(out, 0, 2);
  put_le(out, frame_width, 2);
  put_le(out, frame_height, 2);
  out += static_cast<char>(interlaced ? 0x40 : 0);
  // With size 2, codes 0 to 3 are colours, 4 clears the table, 5 ends the data and 6 is the first
  // free entry, so codes start 3 bits wide.
  out += static_cast<char>(2);  // the least code size
  // Codes 1, 6, 7, ... each name the string one pixel longer than the one before, until the
  // table is full at 4095 (4091 pixels); then 4095 again and again. The width grows as a
  // decoder's does: one bit more once the next free entry passes the width's range.
  std::uint64_t const pixels = std::uint64_t{frame_width} * frame_height;
  GifCodes codes;
  int width = 3;
  std::uint32_t running = 6;  // what a decoder counts: the next free entry, plus one per code read
  auto put = [&](std::uint32_t code) {
    // A decoder adds no entry for the first code, which leaves `running` one ahead of its next
    // free entry. Codes 1, 6 and 7 go out in 3 bits; then `running` is 9, above 8, and code 8
    // takes 4.
    codes.put(code, width);
    if (running < 4097 && ++running > (1u << width) && width < 12) ++width;
  };
  codes.put(4, 3);  // clear
  std::uint64_t done = 0;
  put(1);
  done = 1;
  // Code c stands for c - 4 pixels: 6 for 2, 4095 for 4091. The whole table covers 1 + 2 + ... +
  // 4091 = 8,370,186 pixels, so smaller frames are finished within this loop.
  for (std::uint32_t code = 6; code <= 4095 && done < pixels; ++code) {
    put(code);
    done += code - 4;
  }
  while (done < pixels) {
    std::uint64_t const left = pixels - done;
    if (left >= 4091) {
      put(4095);
      done += 4091;
    } else {
      // The remainder takes the entry of just that length: 100 pixels give code 104. One pixel
      // would give 5, the end code, so it uses colour 1 itself.
      put(left == 1 ? 1 : static_cast<std::uint32_t>(left + 4));
      done = pixels;
    }
  }
  put(5);  // end of information
  out += codes.blocks();
  out += ';';
  return out;
}

std::string bmp_claiming(std::int32_t width, std::int32_t height, std::size_t pixel_bytes) {
  std::string out = "BM";
  put_le(out, static_cast<std::uint32_t>(54 + pixel_bytes), 4);
  put_le(out, 0, 4);
  put_le(out, 54, 4);
  put_le(out, 40, 4);
  put_le(out, static_cast<std::uint32_t>(width), 4);
  put_le(out, static_cast<std::uint32_t>(height), 4);
  put_le(out, 1, 2);
  put_le(out, 24, 2);
  for (int i = 0; i < 6; ++i) put_le(out, 0, 4);
  out.append(pixel_bytes, '\x80');
  return out;
}

std::string jpeg_arithmetic_scans(std::uint32_t width, std::uint32_t height, int ac_scans) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  // The standard handler exits the process on a libjpeg error, so a failure does not surface as an
  // exception.
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Needs in_color_space first, and resets coding options, so arithmetic coding and the scan
  // script are set after it.
  jpeg_set_defaults(&info);
  info.arith_code = TRUE;
  std::vector<jpeg_scan_info> script;
  script.push_back({3, {0, 1, 2, 0}, 0, 0, 0, 0});
  // The DC scan counts in script.size(), so `<=` yields `ac_scans` more: 64 gives coefficients 1
  // to 63 of component 0, then coefficient 1 of component 1. Progressive JPEG allows one component
  // per AC scan.
  for (int c = 0; c < 3 && static_cast<int>(script.size()) <= ac_scans; ++c)
    for (int k = 1; k <= 63 && static_cast<int>(script.size()) <= ac_scans; ++k)
      script.push_back({1, {c, 0, 0, 0}, k, k, 0, 0});
  // libjpeg keeps this pointer, so `script` must neither grow nor go away before compression
  // finishes.
  info.scan_info = script.data();
  info.num_scans = static_cast<int>(script.size());
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3, 0x60);
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  std::string out(reinterpret_cast<char const*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

std::string flat_webp(std::uint32_t width, std::uint32_t height, Colour colour) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = colour.r;
    rgb[i + 1] = colour.g;
    rgb[i + 2] = colour.b;
  }
  std::uint8_t* out = nullptr;
  std::size_t const size =
      WebPEncodeRGB(rgb.data(), static_cast<int>(width), static_cast<int>(height), static_cast<int>(width) * 3, 50, &out);
  std::string bytes(reinterpret_cast<char const*>(out), size);
  WebPFree(out);
  return bytes;
}

std::string noisy_webp(std::uint32_t side, bool lossless) {
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = lossless ? 1 : 0;
  // In lossless mode quality is the effort spent, so 0 is quickest; in lossy mode 100 keeps the
  // most detail.
  config.quality = lossless ? 0 : 100;
  config.method = 0;
  config.partition_limit = 100;
  config.partitions = 3;
  WebPPicture picture;
  WebPPictureInit(&picture);
  picture.width = static_cast<int>(side);
  picture.height = static_cast<int>(side);
  // Set before the import, which fills ARGB or YUV planes according to it.
  picture.use_argb = lossless ? 1 : 0;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(side) * side * 3);
  // A fixed start repeats the same noise in each run; it must not be zero, which the xorshift
  // steps would map to zero forever.
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  for (auto& b : rgb) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    b = static_cast<std::uint8_t>(seed);
  }
  WebPPictureImportRGB(&picture, rgb.data(), static_cast<int>(side) * 3);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  bool const encoded = WebPEncode(&config, &picture) != 0;
  WebPPictureFree(&picture);
  // Copied and cleared before the throw, so a failed encode does not leak the writer's memory.
  std::string out(reinterpret_cast<char const*>(writer.mem), encoded ? writer.size : 0);
  WebPMemoryWriterClear(&writer);
  if (!encoded) throw std::runtime_error("WebP encoding failed");
  return out;
}

std::string webp_claiming(std::string webp, std::uint32_t width, std::uint32_t height) {
  // RIFF head (12), "VP8 " chunk head (8), frame tag (3), start code (3), then 14-bit sides.
  if (webp.size() < 30 || webp.compare(12, 4, "VP8 ") != 0) throw std::runtime_error("not a simple lossy WebP");
  // The sides start at 12 + 8 + 3 + 3 = 26, low byte first: 1000 is E8 03. The mask clears the two
  // scaling bits above the 14, so 16384 becomes 0.
  webp[26] = static_cast<char>(width & 0xFF);
  webp[27] = static_cast<char>((width >> 8) & 0x3F);
  webp[28] = static_cast<char>(height & 0xFF);
  webp[29] = static_cast<char>((height >> 8) & 0x3F);
  return webp;
}

}  // namespace norvel::test::hostile
