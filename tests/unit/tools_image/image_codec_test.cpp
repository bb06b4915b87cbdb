#include "builtin_tools/image_tools/image_codec.hpp"

#include "builtin_tools/image_tools/detail/raster.hpp"

#include "image_test_support.hpp"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace norvel::tools {
namespace {

using test::Picture;
using test::Rgb;

bool near(Rgb a, Rgb b, int tolerance = 6) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

TEST(ImageCodec, FittedSizeKeepsProportionsWithinTheLongestSide) {
  struct Case {
    PixelSize in, out;
  };
  for (auto const& c : std::vector<Case>{{{1568, 1000}, {1568, 1000}},
                                         {{3136, 2000}, {1568, 1000}},
                                         {{4000, 3000}, {1568, 1176}},
                                         {{2000, 100}, {1568, 78}},
                                         {{10000, 1}, {1568, 1}},
                                         {{1, 10000}, {1, 1568}},
                                         {{1569, 1569}, {1568, 1568}},
                                         {{20, 10}, {20, 10}}})
    EXPECT_EQ(fitted_size(c.in), c.out) << c.in.width << "x" << c.in.height;
}

// Every format comes out as a JPEG of the same size and colour; recognition is by content.
TEST(ImageCodec, DecodesEachFormatFromItsContent) {
  Picture const teal = Picture::filled(24, 16, 20, 160, 150);
  std::vector<std::pair<std::string, std::string>> const inputs = {
      {"png", test::make_png(teal)},
      {"gif", test::make_gif({teal})},
      {"bmp", test::make_bmp(teal)},
      {"webp", test::make_webp(teal)},
  };
  for (auto const& [format, bytes] : inputs) {
    auto encoded = decode_and_resize_image(bytes);
    ASSERT_TRUE(encoded) << format << ": " << encoded.error().message;
    EXPECT_EQ(encoded->width, 24u) << format;
    EXPECT_EQ(encoded->height, 16u) << format;
    auto decoded = test::decode_jpeg_for_test(encoded->jpeg);
    ASSERT_EQ(decoded.width, 24u) << format;
    EXPECT_TRUE(near(decoded.at(12, 8), {20, 160, 150})) << format;

    // The JPEG output itself is a valid input, and encoding is deterministic.
    auto again = decode_and_resize_image(encoded->jpeg);
    ASSERT_TRUE(again) << format;
    EXPECT_EQ(decode_and_resize_image(bytes)->jpeg, encoded->jpeg) << format;
  }
}

TEST(ImageCodec, AnimationsGiveTheirFirstFrame) {
  Picture const red = Picture::filled(10, 10, 220, 20, 20);
  Picture const blue = Picture::filled(10, 10, 20, 20, 220);
  for (auto const& [format, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"gif", test::make_gif({red, blue})}, {"webp", test::make_animated_webp({red, blue})}}) {
    auto encoded = decode_and_resize_image(bytes);
    ASSERT_TRUE(encoded) << format << ": " << encoded.error().message;
    auto decoded = test::decode_jpeg_for_test(encoded->jpeg);
    EXPECT_TRUE(near(decoded.at(5, 5), {220, 20, 20})) << format;
  }
}

// The first frame on its canvas: what it leaves uncovered is black.
TEST(ImageCodec, AnAnimationFrameSmallerThanItsCanvasLeavesTheRestBlack) {
  auto encoded =
      decode_and_resize_image(test::make_webp_frame_on_canvas(Picture::filled(48, 24, 220, 20, 20), 96, 64, 24, 32));
  ASSERT_TRUE(encoded) << encoded.error().message;
  EXPECT_EQ(encoded->width, 96u);
  EXPECT_EQ(encoded->height, 64u);
  auto decoded = test::decode_jpeg_for_test(encoded->jpeg);
  EXPECT_TRUE(near(decoded.at(48, 44), {220, 20, 20}));
  for (auto const& [x, y] : {std::pair{8, 8}, std::pair{88, 60}, std::pair{48, 16}, std::pair{8, 44}})
    EXPECT_TRUE(near(decoded.at(x, y), {0, 0, 0})) << x << "," << y;
}

// Alpha is dropped, not composited: a fully transparent green pixel stays green.
TEST(ImageCodec, TransparencyKeepsTheStoredColour) {
  auto encoded = decode_and_resize_image(test::make_png(Picture::filled(16, 16, 10, 200, 10, 0)));
  ASSERT_TRUE(encoded);
  EXPECT_TRUE(near(test::decode_jpeg_for_test(encoded->jpeg).at(8, 8), {10, 200, 10}));
}

// The file with every chunk's CRC and the pixel data's Adler-32 broken: those sums guard against
// damage in transit, and a picture is decoded without checking them.
std::string with_broken_sums(std::string png) {
  std::size_t at = 8;
  std::size_t last_data_end = 0;
  while (at + 12 <= png.size()) {
    auto const byte = [&png](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(png[i])}; };
    std::size_t const length = (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
    std::size_t const data = at + 8;
    if (png.compare(at + 4, 4, "IDAT") == 0) last_data_end = data + length;
    png[data + length] = static_cast<char>(png[data + length] ^ 0x5A);  // the chunk's CRC
    at = data + length + 4;
  }
  png[last_data_end - 1] = static_cast<char>(png[last_data_end - 1] ^ 0x5A);  // the stream's Adler-32
  return png;
}

TEST(ImageCodec, APngWithBrokenChecksumsDecodesToItsPixels) {
  std::string const intact = test::make_png(Picture::gradient(64, 48));
  std::string const broken = with_broken_sums(intact);
  ASSERT_NE(broken, intact);
  auto const expected = decode_and_resize_image(intact);
  auto const got = decode_and_resize_image(broken);
  ASSERT_TRUE(expected) << expected.error().message;
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->jpeg, expected->jpeg);
}

TEST(ImageCodec, LargePicturesAreScaledWithTheirContent) {
  auto encoded = decode_and_resize_image(test::make_png(Picture::gradient(3136, 2000)));
  ASSERT_TRUE(encoded) << encoded.error().message;
  EXPECT_EQ(encoded->width, 1568u);
  EXPECT_EQ(encoded->height, 1000u);
  auto decoded = test::decode_jpeg_for_test(encoded->jpeg);
  ASSERT_EQ(decoded.width, 1568u);
  ASSERT_EQ(decoded.height, 1000u);
  // The gradient runs left to right in red and top to bottom in green, and must still do so.
  EXPECT_TRUE(near(decoded.at(0, 0), {0, 0, 128}, 10));
  EXPECT_TRUE(near(decoded.at(784, 500), {128, 128, 128}, 10));
  EXPECT_TRUE(near(decoded.at(1567, 999), {255, 255, 128}, 10));
}

TEST(ImageCodec, UndecodableInputFailsWithTheDecodeText) {
  std::string const truncated_png = test::make_png(Picture::gradient(64, 64)).substr(0, 60);
  for (auto const& [what, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"empty", ""}, {"text", "this is not a picture"}, {"truncated png", truncated_png},
           {"tiff", std::string("II*\0\x08\0\0\0", 8)}, {"bare jpeg marker", "\xFF\xD8\xFF"}}) {
    auto encoded = decode_and_resize_image(bytes);
    ASSERT_FALSE(encoded) << what;
    EXPECT_EQ(encoded.error().message.rfind("图片解码失败（不支持的格式或文件损坏）: ", 0), 0u)
        << what << ": " << encoded.error().message;
  }
}

// A progressive JPEG of the picture, in memory.
std::string progressive_jpeg(Picture const& p) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = p.width;
  info.image_height = p.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(p.width) * 3);
  while (info.next_scanline < info.image_height) {
    for (std::uint32_t x = 0; x < p.width; ++x)
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = p.rgba[(static_cast<std::size_t>(info.next_scanline) * p.width + x) * 4 + c];
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  std::string bytes(reinterpret_cast<char const*>(out), size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

// The file with its last scan repeated `times` more times before the end marker.
std::string with_last_scan_repeated(std::string const& jpeg, int times) {
  std::size_t const end = jpeg.rfind("\xFF\xD9");
  std::size_t const last_scan = jpeg.rfind("\xFF\xDA", end);
  std::string const scan = jpeg.substr(last_scan, end - last_scan);
  std::string out = jpeg.substr(0, end);
  out.reserve(out.size() + scan.size() * times + 2);
  for (int i = 0; i < times; ++i) out += scan;
  return out + "\xFF\xD9";
}

// Each scan costs a pass over the picture: a small file of many scans must not buy many passes.
// Smooth colour across the picture with fine waves on it, so that a shifted, blurred or
// wrongly scaled result shows.
detail::Raster waves(std::uint32_t w, std::uint32_t h) {
  detail::Raster r{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = r.rgb.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      px[0] = static_cast<std::uint8_t>(x * 255 / w);
      px[1] = static_cast<std::uint8_t>(y * 255 / h);
      px[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(x / 37.0) * std::cos(y / 23.0));
    }
  return r;
}

// A large JPEG is decoded at one of the decoder's reduced scales and resampled the rest of the
// way; it ends at the size a whole decode would, and looks like a whole decode scaled down.
TEST(ImageCodec, LargeJpegsEndAsAWholeDecodeScaledDown) {
  struct Case {
    std::uint32_t width, height, fitted_width, fitted_height;
  };
  Case const cases[] = {
      {6000, 4000, 1568, 1045},  // a reduced scale, then the resampler
      {3136, 2000, 1568, 1000},  // exactly half: the reduced decode is the result
      {3137, 100, 1568, 50},     // half the height is just enough
      {1569, 1569, 1568, 1568},  // no reduced scale is large enough
      {1568, 900, 1568, 900},    // fits already
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    auto const source = detail::encode_jpeg(waves(c.width, c.height), 95);
    ASSERT_TRUE(source);
    auto encoded = decode_and_resize_image(*source);
    ASSERT_TRUE(encoded) << encoded.error().message;
    EXPECT_EQ(encoded->width, c.fitted_width);
    EXPECT_EQ(encoded->height, c.fitted_height);
    auto const ours = test::decode_jpeg_for_test(encoded->jpeg);
    ASSERT_EQ(ours.width, c.fitted_width);
    ASSERT_EQ(ours.height, c.fitted_height);

    auto const whole = test::decode_jpeg_for_test(*source);
    detail::Raster full{whole.width, whole.height, whole.rgb};
    auto const reference = detail::resize_lanczos3(full, {c.fitted_width, c.fitted_height});
    double total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < reference.rgb.size(); ++i) {
      int const d = std::abs(int(ours.rgb[i]) - int(reference.rgb[i]));
      total += d;
      worst = std::max(worst, d);
    }
    double const mean = total / static_cast<double>(reference.rgb.size());
    EXPECT_LT(mean, 1.5) << "worst " << worst;
    EXPECT_LT(worst, 40);
  }
}

TEST(ImageCodec, AJpegOfEndlessScansIsRefusedInTimeBoundedByItsSize) {
  std::string const jpeg = progressive_jpeg(Picture::gradient(2048, 2048));
  ASSERT_TRUE(decode_and_resize_image(jpeg));
  std::string const hostile = with_last_scan_repeated(jpeg, 20000);
  std::clock_t const start = std::clock();
  for (int i = 0; i < 10; ++i) {
    auto encoded = decode_and_resize_image(hostile);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message.rfind("图片解码失败（不支持的格式或文件损坏）: JPEG: ", 0), 0u)
        << encoded.error().message;
  }
  double const cpu_seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EXPECT_LT(cpu_seconds, 5.0) << "ten decodes took " << cpu_seconds << " s of CPU";
}

// A header that announces more pixels than the decode budget is refused before allocation.
TEST(ImageCodec, PicturesBeyondTheDecodeBudgetAreRefused) {
  std::string png = test::make_png(Picture::filled(1, 1, 0, 0, 0));
  // IHDR width and height sit at bytes 16..23; 20000 x 20000 RGBA is far beyond 512 MiB.
  for (int offset : {16, 20}) {
    png[offset] = 0; png[offset + 1] = 0; png[offset + 2] = 0x4E; png[offset + 3] = 0x20;
  }
  // The chunk's CRC covers its type and data (bytes 12..28) and sits at 29..32.
  auto const crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<Bytef const*>(png.data() + 12), 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  auto encoded = decode_and_resize_image(png);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message, "图片解码失败（不支持的格式或文件损坏）: PNG: image too large to decode");
}

}  // namespace
}  // namespace norvel::tools
