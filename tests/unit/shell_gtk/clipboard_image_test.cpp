#include "runtime/fake_clock.hpp"
#include "shell/clipboard_image.hpp"
#include "shell/detail/base64.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "unit/shell/shell_fixture.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace norvel::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::string read_bytes(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(StrictBase64, DecodesCanonicalPaddedTextOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nullopt: refused
  };
  std::vector<Case> cases = {
      {"", std::string()},
      {"aGk=", std::string("hi")},
      {"aGk", std::nullopt},          // padding missing
      {"aGl=", std::nullopt},         // spare bits set
      {"aA==", std::string("h")},
      {"aB==", std::nullopt},
      {"aGk=\n", std::nullopt},
      {"aG\nk=", std::nullopt},
      {"a===", std::nullopt},
      {"aGk=aGk=", std::nullopt},     // padding in the middle
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"-_-_", std::nullopt},         // the URL alphabet is another alphabet
      {"data:image/png;base64,aGk=", std::nullopt},
  };
  for (auto const& c : cases) {
    auto decoded = detail::decode_base64_strict(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(decoded) << c.text;
    }
  }
  EXPECT_EQ(detail::decode_base64_strict("aG k=").error().message, "Invalid symbol 32, offset 2.");
}

TEST(HexEncode, WritesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex_encode(""), "");
}

struct ClipboardTest : ::testing::Test {
  norvel::test::TempFolder home;
  norvel::test::ScopedEnv env;
  test::TestApp t;
  runtime::FakeClock clock{runtime::Clock::SystemTime(std::chrono::milliseconds(1735689600123))};
  fs::path dir;
  ClipboardTest() {
    env.set("XDG_CONFIG_HOME", home.path().string());
    dir = home.path() / "com.pelmax.desktop.cn" / "clipboard_tmp";
  }
  Result<std::string> save(std::string_view data, std::string_view ext) {
    return save_clipboard_image(t.handle(), data, ext, clock);
  }
};

TEST_F(ClipboardTest, ChecksTheExtensionThenTheSizeThenTheText) {
  struct Case {
    std::string data;
    std::string ext;
    std::string error;  // empty: saved
  };
  std::string const limit(52428800, 'A');
  std::vector<Case> cases = {
      {"aGk=", "PNG", ""},
      {"aGk=", "jpeg", ""},
      {"aGk=", ".png", "不支持的图片格式: .png（允许: png/jpg/jpeg/gif/webp/bmp）"},
      {"aGk=", "svg", "不支持的图片格式: svg（允许: png/jpg/jpeg/gif/webp/bmp）"},
      {limit + "A", "tiff", "不支持的图片格式: tiff（允许: png/jpg/jpeg/gif/webp/bmp）"},
      {limit + "A", "png", "图片过大: 52428801 字节（上限 52428800 字节）"},
      {"aGk", "png", "base64 解码失败: "},
      {"aG\nk=", "gif", "base64 解码失败: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.ext + " " + std::to_string(c.data.size()));
    auto saved = save(c.data, c.ext);
    if (c.error.empty()) {
      ASSERT_TRUE(saved) << saved.error().message;
      EXPECT_EQ(fs::path(*saved).extension(), "." + std::string(c.ext == "PNG" ? "png" : c.ext));
    } else {
      ASSERT_FALSE(saved);
      EXPECT_THAT(saved.error().message, StartsWith(c.error));
    }
  }
  // Exactly at the limit passes the size check (and, being valid text, is saved).
  auto at_limit = save(limit, "bmp");
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(fs::file_size(*at_limit), 52428800u / 4 * 3);
}

TEST_F(ClipboardTest, NamesFilesByTimeAndDigestAndWritesTheDecodedBytes) {
  EXPECT_FALSE(fs::exists(dir));
  auto first = save("aGk=", "png");
  clock.advance(std::chrono::milliseconds(3));
  auto second = save("aGk=", "png");
  auto empty = save("", "webp");
  ASSERT_TRUE(first && second && empty);
  // SHA-256("hi") begins with 8f434346.
  EXPECT_EQ(fs::path(*first), dir / "1735689600123_8f434346.png");
  EXPECT_EQ(fs::path(*second), dir / "1735689600126_8f434346.png");
  EXPECT_EQ(read_bytes(*first), "hi");
  // SHA-256 of nothing begins with e3b0c442.
  EXPECT_EQ(fs::path(*empty).filename(), "1735689600126_e3b0c442.webp");
  EXPECT_EQ(fs::file_size(*empty), 0u);
}

TEST_F(ClipboardTest, FolderProblemsAreReportedWithTheirTexts) {
  fs::create_directories(home.path() / "com.pelmax.desktop.cn");
  std::ofstream(dir) << "a file where the folder belongs";
  auto blocked = save("aGk=", "png");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message, StartsWith("写入剪贴板图片失败: Not a directory (os error 20)"));

  env.clear("XDG_CONFIG_HOME").clear("HOME");
  EXPECT_EQ(save("aGk=", "png").error().message, "无法获取 app_data_dir: unknown path");
}

TEST_F(ClipboardTest, CleanUpDeletesOnlyFilesOlderThanADay) {
  norvel::test::LogCapture log;
  cleanup_expired_clipboard_images(t.handle(), clock);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(log.lines().empty());

  auto now = std::chrono::file_clock::from_sys(clock.system_now());
  auto make = [&](std::string name, std::chrono::seconds age) {
    std::ofstream(dir / name) << "x";
    fs::last_write_time(dir / name, now - age);
  };
  make("day.png", std::chrono::seconds(86400));
  make("older.png", std::chrono::seconds(86401));
  make("week.gif", std::chrono::seconds(7 * 86400));
  make("future.png", -std::chrono::seconds(60));
  fs::create_directory(dir / "old-folder");
  fs::last_write_time(dir / "old-folder", now - std::chrono::seconds(30 * 86400));

  cleanup_expired_clipboard_images(t.handle(), clock);
  EXPECT_TRUE(fs::exists(dir / "day.png"));
  EXPECT_TRUE(fs::exists(dir / "future.png"));
  EXPECT_TRUE(fs::exists(dir / "old-folder"));
  EXPECT_FALSE(fs::exists(dir / "older.png"));
  EXPECT_FALSE(fs::exists(dir / "week.gif"));
  EXPECT_THAT(log.lines(), ::testing::ElementsAre("[clipboard_image] cleaned up 2 expired temp images from " + dir.string()));

  env.clear("XDG_CONFIG_HOME").clear("HOME");
  cleanup_expired_clipboard_images(t.handle(), clock);
  EXPECT_EQ(log.lines().back(), "[clipboard_image] cleanup skipped: 操作失败: 无法获取 app_data_dir: unknown path");
}

}  // namespace
}  // namespace norvel::shell
