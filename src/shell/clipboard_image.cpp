/*
 * Stores base64 images as files in a temporary directory of the application and later deletes the
 * old ones. Saving checks the extension, the encoded size and the encoding before it touches the
 * disk, then returns the path of the new file. Cleanup walks the same directory, judges age by
 * modification time, and logs failures to open it instead of returning them.
 */
#include "shell/clipboard_image.hpp"

#include "common/app_error.hpp"
#include "common/fs_utils.hpp"
#include "platform/known_folders.hpp"
#include "runtime/blocking_pool.hpp"
#include "shell/detail/base64.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

namespace norvel::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> allowed_extensions = {"png", "jpg", "jpeg", "gif", "webp", "bmp"};

std::string lower_unicode(std::string_view text) {
  std::string out;
  // The root locale keeps the result independent of the user's language: under Turkish rules `GIF`
  // would get a dotless i and miss the list.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Returns the 32 raw digest bytes, not hex; they may contain zeros, hence the explicit length.
std::string sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char const*>(digest.data()), size);
}

std::uint64_t unix_seconds(runtime::Clock::SystemTime t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Result<fs::path> clipboard_tmp_dir(AppHandle const& app) {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return fail("无法获取 app_data_dir: {}", "unknown path");
  auto dir = *roaming / app.context().config.identifier / "clipboard_tmp";
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) {
    if (auto made = common::create_private_dirs(dir); !made) return fail("创建剪贴板目录失败: {}", made.error().message);
  }
  return dir;
}

Result<std::string> save_clipboard_image(AppHandle const& app, std::string_view base64_data, std::string_view ext,
                                         runtime::Clock& clock) {
  auto lowered = lower_unicode(ext);
  if (std::find(allowed_extensions.begin(), allowed_extensions.end(), lowered) == allowed_extensions.end()) {
    return fail("不支持的图片格式: {}（允许: {}）", ext, fmt::join(allowed_extensions, "/"));
  }
  // Checked on the encoded text, so an oversized image is refused before any decoding; a size
  // equal to the limit passes.
  if (base64_data.size() > clipboard_image_max_base64) {
    return fail("图片过大: {} 字节（上限 {} 字节）", base64_data.size(), clipboard_image_max_base64);
  }
  auto bytes = detail::decode_base64_strict(base64_data);
  if (!bytes) return fail("base64 解码失败: {}", bytes.error().message);

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
  // Four digest bytes give eight hex digits: the bytes `test` saved as `PNG` at 5000 ms become
  // `5000_9f86d081.png`.
  auto name = fmt::format("{}_{}.{}", ms < 0 ? 0 : ms, hex_encode(sha256(*bytes).substr(0, 4)), lowered);
  auto dir = clipboard_tmp_dir(app);
  if (!dir) return dir.error();
  auto file = *dir / name;
  if (auto written = common::write_file_atomic(file, *bytes); !written) {
    return fail("写入剪贴板图片失败: {}", written.error().message);
  }
  return file.string();
}

void cleanup_expired_clipboard_images(AppHandle const& app, runtime::Clock& clock) {
  auto dir = clipboard_tmp_dir(app);
  if (!dir) {
    spdlog::warn("[clipboard_image] cleanup skipped: {}", AppError::generic(dir.error().message).message());
    return;
  }
  auto now = unix_seconds(clock.system_now());
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    spdlog::warn("[clipboard_image] read_dir failed: {}", os_error(ec).message);
    return;
  }
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate error code per entry lets one unreadable file be skipped without ending the walk.
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    auto written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    auto written_sys = std::chrono::file_clock::to_sys(written);
    // unix_seconds turns times before 1970 into 0, which would make such a file look decades old
    // and get it deleted, so it is skipped.
    if (written_sys.time_since_epoch().count() < 0 || clock.system_now().time_since_epoch().count() < 0) continue;
    auto then = unix_seconds(std::chrono::time_point_cast<std::chrono::system_clock::duration>(written_sys));
    // A file stamped in the future gets age 0; with now 100 and then 130 the unsigned subtraction
    // would wrap to a huge age.
    auto age = now > then ? now - then : 0;
    // A file exactly at the limit stays. One that cannot be removed is not counted and is tried
    // again at the next cleanup.
    if (age > static_cast<std::uint64_t>(clipboard_image_max_age.count()) && fs::remove(it->path(), entry_ec)) ++removed;
  }
  if (removed > 0) {
    spdlog::info("[clipboard_image] cleaned up {} expired temp images from {}", removed, dir->string());
  }
}

// The handle is taken and captured by value, so the application state outlives the wait; the
// directory walk blocks, so it runs on the blocking pool.
boost::asio::awaitable<void> cleanup_expired_clipboard_images_task(AppHandle app) {
  auto job = [app] { cleanup_expired_clipboard_images(app); };
  co_await app.runtime().blocking().run(std::move(job));
}

}  // namespace norvel::shell
