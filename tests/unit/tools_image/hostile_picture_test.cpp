// Pictures whose cost grows with their structure rather than their size: each is answered at
// what it shows, or refused from its header, well within the processor-time limit that would
// otherwise end it; and that limit ends every decoder that runs past it.
#include "builtin_tools/image_tools/image_codec.hpp"
#include "builtin_tools/image_tools/detail/raster.hpp"
#include "builtin_tools/image_tools/timings.hpp"

#include "image_test_support.hpp"
#include "support/hostile_pictures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <thread>

namespace norvel::tools {
namespace {

using test::Picture;
namespace hostile = test::hostile;

constexpr char const* kDecodeFailed = "图片解码失败（不支持的格式或文件损坏）: ";

// The processor-time limit as the program has it: a structure that costs what it claims fails
// against it with the limit's text, where one answered at what it shows passes.
class DefaultDecodeLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    ImageToolTimings t = image_tool_timings();
    ASSERT_EQ(t.decode_cpu, ImageToolTimings{}.decode_cpu);
  }
};

TEST_F(DefaultDecodeLimit, StructuresAreAnsweredAtWhatTheyShow) {
  struct Case {
    std::string label;
    std::string bytes;
    std::uint32_t width, height;
    test::Rgb colour;  // at the centre
  };
  std::vector<Case> const cases = {
      // Each chunk inflates to 8 MiB, the most libpng would take of it: 1.6 GiB for the lot.
      {"PNG behind 200 compressed text and profile chunks",
       hostile::png_with_inflating_chunks(100, 80, {20, 160, 150}, 200, 8u << 20), 100, 80, {20, 160, 150}},
      // 268 million pixels of LZW in about a hundred kilobytes, of which one row shows.
      {"GIF frame far beyond a one-pixel screen", hostile::gif_with_large_frame(1, 1, 16384, 16384, false), 1, 1,
       {220, 20, 20}},
      {"interlaced GIF frame far beyond a one-pixel screen", hostile::gif_with_large_frame(1, 1, 16384, 16384, true), 1,
       1, {220, 20, 20}},
      {"GIF frame wider than its screen", hostile::gif_with_large_frame(8, 4, 16384, 4, false), 8, 4, {220, 20, 20}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    auto encoded = decode_and_resize_image(c.bytes);
    ASSERT_TRUE(encoded) << encoded.error().message;
    EXPECT_EQ(encoded->width, c.width);
    EXPECT_EQ(encoded->height, c.height);
    auto const decoded = test::decode_jpeg_for_test(encoded->jpeg);
    auto const at = decoded.at(c.width / 2, c.height / 2);
    EXPECT_NEAR(at.r, c.colour.r, 8);
    EXPECT_NEAR(at.g, c.colour.g, 8);
    EXPECT_NEAR(at.b, c.colour.b, 8);
  }
}

TEST_F(DefaultDecodeLimit, HeadersClaimingWhatTheFileCannotHoldAreRefusedBeforeDecoding) {
  std::string const truncated_bmp = "BMP: truncated file: too short for the pixels its header claims";
  std::string const small_bmp = hostile::bmp_claiming(5, 3, 3 * 16);  // rows of 15 bytes and one of padding
  struct Case {
    std::string label;
    std::string bytes;
    std::optional<std::string> refusal;  // nothing: it decodes
  };
  std::vector<Case> const cases = {
      {"54-byte BMP claiming 10000 x 10000", hostile::bmp_claiming(10000, 10000, 0), truncated_bmp},
      {"BMP holding half its rows", hostile::bmp_claiming(4000, 4000, 4000u * 3 * 2000), truncated_bmp},
      {"top-down BMP holding none", hostile::bmp_claiming(3000, -3000, 0), truncated_bmp},
      {"BMP whole", small_bmp, std::nullopt},
      {"top-down BMP whole", hostile::bmp_claiming(5, -3, 3 * 16), std::nullopt},
      {"BMP without its last row's padding", small_bmp.substr(0, small_bmp.size() - 1), std::nullopt},
      {"BMP without its last pixel", small_bmp.substr(0, small_bmp.size() - 2), truncated_bmp},
      {"PNG claiming 8000 x 8000 with one row", hostile::png_claiming(8000, 8000),
       "PNG: truncated file: too short for the pixels its header claims"},
      {"WebP claiming 8000 x 6000", hostile::webp_claiming(hostile::flat_webp(16, 16, {1, 2, 3}), 8000, 6000),
       "WebP: image too large to decode (more than 40 megapixels)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    auto encoded = decode_and_resize_image(c.bytes);
    if (!c.refusal) {
      EXPECT_TRUE(encoded) << encoded.error().message;
      continue;
    }
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message, kDecodeFailed + *c.refusal);
  }
}

// A clock that moves on a millisecond every time it is read, so a decode that checks it once a
// row runs out of a 20 ms limit after twenty rows, whatever the machine.
class TickingDecodeClock : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = image_tool_timings();
    ImageToolTimings t = saved_;
    t.decode_cpu = std::chrono::milliseconds(20);
    set_image_tool_timings(t);
    set_decode_cpu_clock([this] { return std::chrono::milliseconds(++reads_); });
  }
  void TearDown() override {
    set_decode_cpu_clock({});
    set_image_tool_timings(saved_);
  }
  ImageToolTimings saved_;
  std::atomic<long> reads_{0};
};

std::string baseline_jpeg(Picture const& p) {
  detail::Raster raster{p.width, p.height, {}};
  for (std::size_t i = 0; i < p.rgba.size(); i += 4) raster.rgb.insert(raster.rgb.end(), {p.rgba[i], p.rgba[i + 1], p.rgba[i + 2]});
  return detail::encode_jpeg(raster, 90).value();
}

TEST_F(TickingDecodeClock, EveryDecoderEndsOnceItsTimeIsUp) {
  Picture const waves = Picture::gradient(96, 96);
  struct Case {
    std::string format;
    std::string bytes;
  };
  std::vector<Case> const cases = {
      {"PNG", test::make_png(waves)},
      {"PNG", hostile::flat_png(96, 96, {1, 2, 3}, true)},
      {"PNG", test::make_png(Picture::gradient(2400, 1000))},  // resampled on a thread of its own
      {"JPEG", hostile::jpeg_arithmetic_scans(256, 256, 40)},
      {"JPEG", baseline_jpeg(waves)},
      {"GIF", test::make_gif({waves})},
      {"BMP", test::make_bmp(waves)},
      {"WebP", test::make_webp(waves)},
      {"WebP", test::make_animated_webp({waves, waves})},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.format);
    auto encoded = decode_and_resize_image(c.bytes);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message, kDecodeFailed + c.format + ": decoding took more than 0.02 s of processor time");
  }
}

// How many threads this process has.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator{}));
}

// A large picture is resampled on a thread beside the decoder's. The limit is on the time of
// both: with a clock that sees no time pass on the decoder's thread, the resampling thread's
// time alone ends the decode, and the thread is gone once the error is returned.
TEST(DecodeLimitAcrossThreads, TheResamplingThreadsTimeCounts) {
  ImageToolTimings const saved = image_tool_timings();
  ImageToolTimings t = saved;
  t.decode_cpu = std::chrono::milliseconds(50);
  set_image_tool_timings(t);
  auto const decoder = std::this_thread::get_id();
  std::atomic<long> elsewhere{0};
  set_decode_cpu_clock([&] {
    if (std::this_thread::get_id() == decoder) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(++elsewhere);
  });
  std::size_t const threads_before = thread_count();
  auto encoded = decode_and_resize_image(test::make_png(Picture::gradient(2400, 1000)));
  std::size_t const threads_after = thread_count();
  set_decode_cpu_clock({});
  set_image_tool_timings(saved);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message, kDecodeFailed + std::string("PNG: decoding took more than 0.05 s of processor time"));
  // Ended soon after the limit: the decoder is at most a window of rows ahead of the thread.
  EXPECT_GE(elsewhere.load(), 50);
  EXPECT_LT(elsewhere.load(), 100);
  EXPECT_EQ(threads_after, threads_before);

  // Under the system's clock the same picture decodes whole, and leaves no thread either.
  auto whole = decode_and_resize_image(test::make_png(Picture::gradient(2400, 1000)));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->width, 1568u);
  EXPECT_EQ(thread_count(), threads_before);
}

// WebP is handed to its decoder a piece at a time with the limit checked between pieces, so a
// long bitstream ends soon after the limit rather than after its last pixel: measured on the
// process's processor time (the decoder's thread and the one resampling its rows; ctest runs
// each test in a process of its own), against the same decode without the limit. (The lossless decoder
// takes its first eighth of the bitstream in one go, hence not much less than half.)
TEST(WebPDecodeLimit, ALongBitstreamEndsSoonAfterTheLimit) {
  ImageToolTimings const saved = image_tool_timings();
  for (bool const lossless : {false, true}) {
    SCOPED_TRACE(lossless ? "lossless" : "lossy");
    std::string const noise = hostile::noisy_webp(2048, lossless);
    auto cpu_of = [&noise](std::chrono::milliseconds limit) {
      ImageToolTimings t = image_tool_timings();
      t.decode_cpu = limit;
      set_image_tool_timings(t);
      std::clock_t const start = std::clock();
      bool const decoded = decode_and_resize_image(noise).has_value();
      auto const spent = std::chrono::microseconds(
          static_cast<long long>(static_cast<double>(std::clock() - start) * 1e6 / CLOCKS_PER_SEC));
      return std::pair{decoded, spent};
    };
    auto const [whole, whole_cpu] = cpu_of(std::chrono::minutes(10));
    auto const [cut, cut_cpu] = cpu_of(std::chrono::milliseconds(10));
    set_image_tool_timings(saved);
    EXPECT_TRUE(whole);
    EXPECT_FALSE(cut);
    EXPECT_LT(cut_cpu * 2, whole_cpu) << "cut after " << cut_cpu.count() / 1000 << " us of " << whole_cpu.count() / 1000;
  }
}

}  // namespace
}  // namespace norvel::tools
