// Decoding memory: the share of the process-wide budget, refusals from the header before the
// decoder allocates, and many large pictures at once held to the budget. Measures this
// process's peak resident memory, so it runs in a test program of its own.
#include "builtin_tools/image_tools/detail/decode_budget.hpp"
#include "builtin_tools/image_tools/image_codec.hpp"
#include "builtin_tools/image_tools/detail/raster.hpp"
#include "builtin_tools/image_tools/read_image.hpp"
#include "builtin_tools/image_tools/timings.hpp"

#include "image_test_support.hpp"
#include "support/peak_memory.hpp"
#include "support/hostile_pictures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <fstream>
#include <thread>

namespace norvel::tools {
namespace {

using test::Picture;
namespace fs = std::filesystem;

using test::kMiB;
using test::status_bytes;

// These tests measure memory, not time: decodes of the largest pictures under the test build's
// instrumentation may take longer than the processor-time limit a release build is sized for.
class UnhurriedDecodes : public ::testing::Environment {
 public:
  void SetUp() override {
    ImageToolTimings t = image_tool_timings();
    t.decode_cpu = std::chrono::minutes(10);
    set_image_tool_timings(t);
  }
  void TearDown() override { set_image_tool_timings({}); }
};
[[maybe_unused]] ::testing::Environment* const unhurried = ::testing::AddGlobalTestEnvironment(new UnhurriedDecodes);

// Starts a new peak at the present resident size; gives that size.
std::uint64_t restart_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_bytes("VmRSS");
}

TEST(DecodeBudget, AShareThatDoesNotFitWaitsFirstComeFirstServed) {
  detail::DecodeBudget budget(100);
  auto first = std::make_optional(budget.acquire(60));
  std::thread big([&] { auto lease = budget.acquire(50); });
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (budget.waiting() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(budget.waiting(), 1u);
  // 10 would fit beside the 60, but the 50 asked first: it waits too instead of overtaking.
  std::thread small([&] { auto lease = budget.acquire(10); });
  while (budget.waiting() < 2 && budget.in_use() == 60 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(budget.waiting(), 2u);
  EXPECT_EQ(budget.in_use(), 60u);

  first.reset();
  big.join();
  small.join();
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_LE(budget.peak(), 100u);
}

// Where overtaking is allowed, a share that fits goes ahead of the first waiting one, but only
// so often: then it waits its turn like the rest.
TEST(DecodeBudget, ALaterShareThatFitsGoesAheadOnlySoOften) {
  detail::DecodeBudget budget(100, 2);
  auto first = std::make_optional(budget.acquire(60));
  std::promise<void> done;
  std::shared_future<void> const finish = done.get_future().share();
  std::atomic<int> admitted{0};
  auto holder = [&](std::uint64_t bytes) {
    return std::thread([&, bytes] {
      auto lease = budget.acquire(bytes);
      ++admitted;
      finish.wait();
    });
  };
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto settle = [&](std::size_t waiting, int in) {
    while ((budget.waiting() != waiting || admitted != in) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    return budget.waiting() == waiting && admitted == in;
  };
  std::vector<std::thread> threads;
  threads.push_back(holder(50));  // does not fit beside the 60: waits
  ASSERT_TRUE(settle(1, 0));
  threads.push_back(holder(10));  // fits: goes ahead
  ASSERT_TRUE(settle(1, 1));
  threads.push_back(holder(10));
  ASSERT_TRUE(settle(1, 2));
  threads.push_back(holder(10));  // would fit, but the 50 was overtaken twice already
  ASSERT_TRUE(settle(2, 2));
  EXPECT_EQ(budget.in_use(), 80u);

  first.reset();  // the 50 and then the last 10 come in
  EXPECT_TRUE(settle(0, 4));
  EXPECT_EQ(budget.in_use(), 80u);
  done.set_value();
  for (auto& t : threads) t.join();
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_LE(budget.peak(), 100u);
}

TEST(DecodeBudget, ALeaseGivesBackWhatItDoesNotNeed) {
  detail::DecodeBudget budget(100);
  auto lease = budget.acquire(80);
  std::promise<void> admitted;
  std::thread other([&] {
    auto second = budget.acquire(50);
    admitted.set_value();
  });
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (budget.waiting() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(budget.waiting(), 1u);

  lease.shrink_to(90);  // more than it holds: nothing changes
  EXPECT_EQ(lease.bytes(), 80u);
  EXPECT_EQ(budget.in_use(), 80u);
  lease.shrink_to(30);  // now the 50 fit beside it
  EXPECT_EQ(lease.bytes(), 30u);
  EXPECT_EQ(admitted.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  other.join();
  EXPECT_EQ(budget.in_use(), 30u);
  EXPECT_EQ(budget.peak(), 80u);
  lease = {};
  EXPECT_EQ(budget.in_use(), 0u);
}

void put_le(std::string& bytes, std::size_t at, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Pictures whose headers declare more than the limit, each small on disk.
TEST(DecodeBudget, ADeclaredSizeBeyondTheLimitIsRefusedBeforeTheDecoderAllocates) {
  std::string gif = test::make_gif({Picture::filled(1, 1, 1, 2, 3)});
  put_le(gif, 6, 65535, 2);  // the logical screen the frame is drawn on
  put_le(gif, 8, 65535, 2);
  std::string bmp = test::make_bmp(Picture::filled(1, 1, 1, 2, 3));
  put_le(bmp, 18, 30000, 4);
  put_le(bmp, 22, 30000, 4);
  auto jpeg = decode_and_resize_image(test::make_png(Picture::filled(8, 8, 1, 2, 3)));
  ASSERT_TRUE(jpeg);
  std::string big_jpeg = jpeg->jpeg;
  auto const sof = big_jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  for (std::size_t at : {sof + 5, sof + 7}) {  // height, then width, big-endian
    big_jpeg[at] = static_cast<char>(0xEA);
    big_jpeg[at + 1] = static_cast<char>(0x60);
  }
  // A one-pixel frame on an 11000 x 11000 canvas, in about a hundred bytes.
  std::string const webp = test::make_webp_frame_on_canvas(Picture::filled(1, 1, 200, 10, 10), 11000, 11000, 0, 0);
  EXPECT_LE(webp.size(), 144u);

  struct Case {
    std::string label;
    std::string bytes;
    std::string reason;
  };
  std::vector<Case> const cases = {
      {"animated WebP canvas", webp, "WebP: image too large to decode"},
      {"GIF screen", gif, "GIF: image too large to decode"},
      {"BMP", bmp, "BMP: image too large to decode"},
      {"JPEG", big_jpeg, "JPEG: image too large to decode"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    std::uint64_t const before = restart_peak();
    auto encoded = decode_and_resize_image(c.bytes);
    std::uint64_t const peak = status_bytes("VmHWM");
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message, "图片解码失败（不支持的格式或文件损坏）: " + c.reason);
    EXPECT_LT(peak - before, 16 * kMiB);
  }
}

// A large JPEG is decoded at a reduced scale: its normalisation never holds the whole raster.
TEST(DecodeBudget, ALargeJpegIsNormalisedWithoutItsWholeRaster) {
  std::string jpeg;
  {
    detail::Raster picture{6000, 4000, std::vector<std::uint8_t>(6000u * 4000u * 3)};
    for (std::size_t i = 0; i < picture.rgb.size(); ++i) picture.rgb[i] = static_cast<std::uint8_t>((i / 3 / 6000) ^ i);
    auto encoded = detail::encode_jpeg(picture, 90);
    ASSERT_TRUE(encoded);
    jpeg = std::move(*encoded);
  }
  std::uint64_t const before = restart_peak();
  auto encoded = decode_and_resize_image(jpeg);
  std::uint64_t const peak = status_bytes("VmHWM");
  ASSERT_TRUE(encoded) << encoded.error().message;
  EXPECT_EQ(encoded->width, 1568u);
  EXPECT_EQ(encoded->height, 1045u);
  EXPECT_LT(peak - before, 6000u * 4000u * 3 / 3) << "grew by " << (peak - before) / kMiB << " MiB";
}

// Pictures whose rows arrive in order are scaled as they arrive: 4000 x 4000 pixels, 46 MiB as
// RGB, never held whole. What is held is the fitted picture (7 MiB), the JPEG's buffers, the
// resampler's open rows and the thread resampling them with its window of rows, each under the
// sanitizer's own bookkeeping: about 16 MiB.
TEST(DecodeBudget, PicturesArrivingRowByRowAreScaledWithoutTheirWholeRaster) {
  std::vector<std::pair<std::string, std::string>> const cases = {
      {"PNG", test::hostile::flat_png(4000, 4000, {20, 160, 150})},
      {"GIF", test::hostile::gif_with_large_frame(4000, 4000, 4000, 4000, false)},
  };
  for (auto const& [format, bytes] : cases) {
    SCOPED_TRACE(format);
    std::uint64_t const before = restart_peak();
    auto encoded = decode_and_resize_image(bytes);
    std::uint64_t const peak = status_bytes("VmHWM");
    ASSERT_TRUE(encoded) << encoded.error().message;
    EXPECT_EQ(encoded->width, 1568u);
    EXPECT_LT(peak - before, 20 * kMiB) << "grew by " << (peak - before) / kMiB << " MiB";
  }
}

// An RGB PNG written row by row: a plain colour, except that `noisy` rows in every 17 are random
// bytes, which no compression shrinks; so the file's size is chosen apart from its pixels'.
void write_png(fs::path const& file, std::uint32_t side, std::uint32_t noisy, int level) {
  FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, out);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_compression_level(png, level);
  png_write_info(png, info);
  std::vector<png_byte> plain(static_cast<std::size_t>(side) * 3);
  for (std::uint32_t x = 0; x < side; ++x) {
    plain[x * 3] = 40;
    plain[x * 3 + 1] = 128;
    plain[x * 3 + 2] = 200;
  }
  std::vector<png_byte> noise(plain.size());
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  for (std::uint32_t y = 0; y < side; ++y) {
    if (y % 17 >= noisy) {
      png_write_row(png, plain.data());
      continue;
    }
    for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      std::memcpy(noise.data() + i, &seed, 8);
    }
    png_write_row(png, noise.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(out);
}

// Waits until `n` decodes wait for their share of the process's budget.
bool wait_for_waiting(std::size_t n) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (detail::DecodeBudget::process().waiting() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A signed-in program with `count` references to one picture file, as a flow's read_image
// names them.
class DecodeBudgetReferences : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("NORVEL_MAIN_API_BASE", platform_.main_api_base());
    test::sign_in(rt_, "user-1", "tok-1");
  }
  void TearDown() override { test::sign_out(rt_); }

  nlohmann::json links_to(fs::path const& file, int count) {
    nlohmann::json refs = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
      fs::path const link = dir_ / (file.stem().string() + "-" + std::to_string(i) + file.extension().string());
      fs::create_symlink(file, link);
      refs.push_back(link.string());
    }
    return refs;
  }

  test::TempFolder dir_;
  test::ScopedEnv env_;
  test::FakePlatform platform_;
  runtime::Runtime rt_;
};

// Pictures waiting for their turn do not hold their files' bytes meanwhile: the bytes are part
// of the share they wait for.
TEST_F(DecodeBudgetReferences, WaitingTheirTurnTheyHoldNoneOfTheirBytes) {
  // 4000 x 4000 stored uncompressed: 46 MiB on disk, 46 MiB of pixels.
  write_png(dir_ / "stored.png", 4000, 17, 0);
  ASSERT_GT(fs::file_size(dir_ / "stored.png"), 45 * kMiB);
  nlohmann::json const refs = links_to(dir_ / "stored.png", 3);

  auto& budget = detail::DecodeBudget::process();
  auto held = std::make_optional(budget.acquire(budget.capacity()));
  std::uint64_t const before = restart_peak();
  auto answer = std::async(std::launch::async, [&] {
    return test::run_on_blocking_pool(rt_, [&refs] { return read_image_execute({{"image_refs", refs}}); });
  });
  ASSERT_TRUE(wait_for_waiting(3));
  std::uint64_t const waiting_peak = status_bytes("VmHWM");
  held.reset();
  auto result = answer.get();

  EXPECT_LT(waiting_peak - before, 16 * kMiB) << "grew by " << (waiting_peak - before) / kMiB << " MiB while waiting";
  ASSERT_TRUE(result) << result.error().message;
  auto const images = nlohmann::json::parse(*result);
  EXPECT_FALSE(images.contains("errors")) << images.dump();
  EXPECT_EQ(images["images"].size(), 3u);
  EXPECT_EQ(budget.in_use(), 0u);
}

// A small picture has its own way in: it is answered while a large one waits for the budget.
TEST_F(DecodeBudgetReferences, ASmallPictureIsAnsweredWhileALargeOneWaits) {
  write_png(dir_ / "stored.png", 4000, 17, 0);
  write_png(dir_ / "small.png", 1200, 3, 6);
  nlohmann::json const large_ref = links_to(dir_ / "stored.png", 1);
  nlohmann::json const small_ref = links_to(dir_ / "small.png", 1);

  auto& budget = detail::DecodeBudget::process();
  auto held = std::make_optional(budget.acquire(budget.capacity()));
  auto large = std::async(std::launch::async, [&] {
    return test::run_on_blocking_pool(rt_, [&large_ref] { return read_image_execute({{"image_refs", large_ref}}); });
  });
  ASSERT_TRUE(wait_for_waiting(1));
  auto small = std::async(std::launch::async, [&] {
    return test::run_on_blocking_pool(rt_, [&small_ref] { return read_image_execute({{"image_refs", small_ref}}); });
  });
  bool const small_answered = small.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  bool const large_still_waiting = large.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  held.reset();
  ASSERT_TRUE(small_answered);
  EXPECT_TRUE(large_still_waiting);

  auto const small_result = small.get();
  ASSERT_TRUE(small_result) << small_result.error().message;
  auto const small_answer = nlohmann::json::parse(*small_result);
  EXPECT_FALSE(small_answer.contains("errors")) << small_answer.dump();
  EXPECT_EQ(small_answer["images"][0]["width"], 1200);
  auto const large_result = large.get();
  ASSERT_TRUE(large_result) << large_result.error().message;
  auto const large_answer = nlohmann::json::parse(*large_result);
  EXPECT_FALSE(large_answer.contains("errors")) << large_answer.dump();
  EXPECT_EQ(large_answer["images"][0]["width"], 1568);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(detail::DecodeBudget::small_pictures().in_use(), 0u);
}

TEST_F(DecodeBudgetReferences, TenLargeOnesAreAllAnsweredWithinTheBudget) {
  // 11585 x 11585, the largest square whose RGBA pixels fit in 512 MiB, in a file of about 48 MiB.
  write_png(dir_ / "large.png", 11585, 2, 1);
  ASSERT_GT(fs::file_size(dir_ / "large.png"), 46 * kMiB);
  ASSERT_LE(fs::file_size(dir_ / "large.png"), 50 * kMiB);
  nlohmann::json const refs = links_to(dir_ / "large.png", 10);

  std::uint64_t const before = restart_peak();
  auto result = test::run_on_blocking_pool(rt_, [&refs] { return read_image_execute({{"image_refs", refs}}); });
  std::uint64_t const peak = status_bytes("VmHWM");

  ASSERT_TRUE(result) << result.error().message;
  auto const answer = nlohmann::json::parse(*result);
  EXPECT_FALSE(answer.contains("errors")) << answer.dump();
  ASSERT_EQ(answer["images"].size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(answer["images"][i]["source"], "path:" + refs[i].get<std::string>());
    EXPECT_EQ(answer["images"][i]["width"], 1568);
  }
  EXPECT_LT(peak - before, IMAGE_DECODE_BUDGET + 64 * kMiB)
      << "peak grew by " << (peak - before) / kMiB << " MiB";
}

}  // namespace
}  // namespace norvel::tools
