// Decoding memory: the share of the process-wide budget, refusals from the header before the
// decoder allocates, and many large pictures at once held to the budget. Measures this
// process's peak resident memory, so it runs in a test program of its own.
#include "builtin_tools/image_tools/detail/decode_budget.hpp"
#include "builtin_tools/image_tools/image_codec.hpp"
#include "builtin_tools/image_tools/read_image.hpp"

#include "image_test_support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <webp/mux.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace norvel::tools {
namespace {

using test::Picture;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

// VmHWM or VmRSS of this process in bytes.
std::uint64_t status_bytes(std::string const& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  ADD_FAILURE() << key << " not in /proc/self/status";
  return 0;
}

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

// A one-pixel frame on an 11000 x 11000 canvas, in about a hundred bytes.
std::string frame_on_a_huge_canvas() {
  std::string const frame = test::make_webp(Picture::filled(1, 1, 200, 10, 10));
  WebPMux* mux = WebPMuxNew();
  WebPMuxFrameInfo info{};
  info.bitstream.bytes = reinterpret_cast<uint8_t const*>(frame.data());
  info.bitstream.size = frame.size();
  info.duration = 100;
  info.id = WEBP_CHUNK_ANMF;
  info.dispose_method = WEBP_MUX_DISPOSE_NONE;
  info.blend_method = WEBP_MUX_NO_BLEND;
  EXPECT_EQ(WebPMuxPushFrame(mux, &info, 1), WEBP_MUX_OK);
  WebPMuxAnimParams params{0xFFFFFFFF, 0};
  EXPECT_EQ(WebPMuxSetAnimationParams(mux, &params), WEBP_MUX_OK);
  EXPECT_EQ(WebPMuxSetCanvasSize(mux, 11000, 11000), WEBP_MUX_OK);
  WebPData out;
  WebPDataInit(&out);
  EXPECT_EQ(WebPMuxAssemble(mux, &out), WEBP_MUX_OK);
  std::string bytes(reinterpret_cast<char const*>(out.bytes), out.size);
  WebPDataClear(&out);
  WebPMuxDelete(mux);
  return bytes;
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
  std::string const webp = frame_on_a_huge_canvas();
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

// An 11585 x 11585 PNG, the largest square whose RGBA pixels fit in 512 MiB, written row by row.
void write_large_png(fs::path const& file, std::uint32_t side) {
  FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, out);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, PNG_FILTER_UP);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<std::size_t>(side) * 3);
  for (std::uint32_t x = 0; x < side; ++x) {
    row[x * 3] = static_cast<png_byte>(x * 255 / side);
    row[x * 3 + 1] = 128;
    row[x * 3 + 2] = static_cast<png_byte>(255 - x * 255 / side);
  }
  for (std::uint32_t y = 0; y < side; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(out);
}

TEST(DecodeBudget, TenLargeReferencesAreAllAnsweredWithinTheBudget) {
  test::TempFolder dir;
  test::ScopedEnv env;
  test::FakePlatform platform;
  env.set("NORVEL_MAIN_API_BASE", platform.main_api_base());
  runtime::Runtime rt;
  test::sign_in(rt, "user-1", "tok-1");

  write_large_png(dir / "large.png", 11585);
  nlohmann::json refs = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    fs::path const link = dir / ("large-" + std::to_string(i) + ".png");
    fs::create_symlink(dir / "large.png", link);
    refs.push_back(link.string());
  }

  std::uint64_t const before = restart_peak();
  auto result = test::run_on_blocking_pool(rt, [&refs] { return read_image_execute({{"image_refs", refs}}); });
  std::uint64_t const peak = status_bytes("VmHWM");
  test::sign_out(rt);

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
