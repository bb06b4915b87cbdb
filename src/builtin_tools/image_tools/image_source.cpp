/*
 * Takes one image reference through fetching, normalising, cache lookup and upload, and answers a
 * JSON record describing the uploaded JPEG. load_image_source drives the steps as a coroutine and
 * hands the file read, download, decode and upload to the runtime's blocking pool, while hashing
 * and cache access run in the coroutine itself. For a local file the decode share is reserved
 * during the read and travels with the bytes into the decode job. The cache is one instance shared
 * by concurrent loads, guarded by its mutex and holding records for one owner at a time.
 */
#include "builtin_tools/image_tools/image_source.hpp"

#include "builtin_tools/image_tools/detail/image_download.hpp"
#include "builtin_tools/image_tools/image_codec.hpp"
#include "builtin_tools/image_tools/private_host.hpp"
#include "builtin_tools/image_tools/upload_client.hpp"
#include "builtin_tools/image_tools/web_url.hpp"
#include "builtin_tools/path_constraints.hpp"
#include "builtin_tools/text/unicode_text.hpp"
#include "common/fs_utils.hpp"
#include "runtime/runtime.hpp"

#include <openssl/evp.h>

#include <filesystem>
#include <stdexcept>

namespace norvel::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFileLimitBytes = IMAGE_SOURCE_FILE_LIMIT_MB * 1024 * 1024;

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

// What both ways of fetching hand to the later steps. `source_name` only feeds the upload name,
// while `source` is the reference as given, prefixed with "path:" or "url:", and ends up in the
// record.
struct Fetched {
  std::string bytes;
  std::string source_name;
  std::string source;
  DecodeShare share;  // empty for a download: its decode takes one with the bytes in hand
};

Result<Fetched> read_local_image(std::string const& image_ref, SharedFolderLimits const& limits) {
  std::optional<std::vector<common::FolderPermission>> checked;
  if (limits) checked = *limits;
  auto target = tool_target(image_ref, checked, false);
  if (!target) return target.error();
  fs::path const path(image_ref);
  // Metadata that cannot be read (a folder on the way that cannot be searched, a link loop) is a
  // path that does not exist, as for a missing one; the metadata is read once, so the text for
  // a file vanishing between two reads has no place here.
  auto const status = platform::entry_status(target->path, target->lookup);
  if (!status || status->kind == platform::EntryKind::Missing)
    return fail("不是合法的 http(s) URL，也不是存在的本地路径: {}", image_ref);
  if (status->kind != platform::EntryKind::Regular) return fail("不是常规文件（可能是目录或符号链接）: {}", image_ref);
  auto const size = status->size;
  if (size == 0) return fail("文件为空 (0 字节)");
  // A file of exactly 52,428,800 bytes still passes. Checking before the read means an oversized
  // or empty file is refused without waiting for a decode share.
  if (size > kFileLimitBytes)
    return fail("图片源文件 {:.1f}MB 超出 {}MB 上限", megabytes(size), IMAGE_SOURCE_FILE_LIMIT_MB);
  // The file's turn in the decode budget comes before its bytes are held: ten large files at
  // once wait their turns without holding their bytes beside the budget.
  DecodeShare share;
  // The callback receives the first bytes and the file size and fills `share` by reference; it may
  // block until the budget has room. If the read then fails, the share is released when this
  // function returns.
  auto bytes = platform::read_regular_file(target->path, target->lookup, IMAGE_HEAD_BYTES,
                                           [&share](std::string_view head, std::uint64_t file_size) {
                                             share = reserve_decode_share(head, file_size);
                                           });
  if (!bytes) return fail("读取图片文件失败: {}", bytes.error().message);
  // A native file name may hold bytes that are not UTF-8, and this name later goes into a JSON
  // record, so it is made valid here. Names that are empty or only dots become "image".
  std::string name = utf8_lossy(path.filename().native());
  if (name.empty() || name == "." || name == "..") name = "image";
  return Fetched{std::move(*bytes), std::move(name), "path:" + image_ref, std::move(share)};
}

Result<Fetched> download_web_image(std::string const& image_ref, WebUrl const& url) {
  auto bytes = detail::download_image(url);
  if (!bytes) return bytes.error();
  return Fetched{std::move(*bytes), source_name_of_url_path(url.path_text()), "url:" + image_ref, {}};
}

// Running without a runtime is a programming error, so it is thrown instead of being returned as a
// Result like the failures of a single image.
runtime::Runtime& current_runtime() {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) throw std::logic_error("load_image_source runs only on a runtime");
  return *rt;
}

}  // namespace

ImageUploadCache& ImageUploadCache::instance() {
  static ImageUploadCache cache;
  return cache;
}

// The caller must hold mutex_, as lookup and insert do. Even a lookup for a different owner clears
// the records, so when two owners alternate, each switch starts from an empty cache.
void ImageUploadCache::adopt(std::string const& owner) {
  if (owner == owner_) return;
  records_.clear();
  owner_ = owner;
}

std::optional<nlohmann::json> ImageUploadCache::lookup(std::string const& owner, std::string const& sha256,
                                                       Clock::time_point now) {
  std::lock_guard lock(mutex_);
  adopt(owner);
  auto it = records_.find(sha256);
  if (it == records_.end()) return std::nullopt;
  // The current time is rounded down and compared in whole seconds, which avoids converting a far
  // expiry to the clock's finer unit, where it could overflow. With an expiry of 12:00:00, a
  // lookup at 11:59:59.9 still hits; one at 12:00:00 misses and erases the entry.
  if (std::chrono::floor<std::chrono::seconds>(now) >= it->second.expires) {
    records_.erase(it);
    return std::nullopt;
  }
  // The record is returned as a copy, so the caller can change its source and add cache_hit
  // without touching the cached one.
  return it->second.record;
}

void ImageUploadCache::insert(std::string const& owner, std::string const& sha256, nlohmann::json record,
                              std::chrono::sys_seconds expires) {
  std::lock_guard lock(mutex_);
  adopt(owner);
  // Two loads of the same picture can both miss and both upload; the later insert then replaces
  // the earlier record.
  records_[sha256] = Entry{std::move(record), expires};
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 digest failed");
  std::string out;
  // The two-digit format keeps leading zeros, so byte 0x0a becomes "0a" and the 32 bytes give 64
  // digits.
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Only the last extension is dropped: "photo.tar.gz" gives "photo.tar_resized.jpg". A leading dot
// does not count as an extension, so ".png" gives ".png_resized.jpg".
std::string resized_upload_name(std::string_view source_name) {
  auto const dot = source_name.rfind('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? source_name : source_name.substr(0, dot);
  if (stem.empty()) stem = "image";
  return std::string(stem) + "_resized.jpg";
}

// "/a/b.png" gives "b.png", while "/a/" and an empty path give "image". Percent escapes are kept
// as they are written.
std::string source_name_of_url_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return "image";
  auto const segment = path.substr(path.rfind('/') + 1);
  return segment.empty() ? "image" : std::string(segment);
}

// The parameters are taken by value so that the coroutine frame owns them across its suspensions;
// references could dangle once the caller moves on.
boost::asio::awaitable<Result<nlohmann::json>> load_image_source(std::string image_ref, std::string token,
                                                                 std::string flow_id, SharedFolderLimits limits) {
  runtime::Runtime& rt = current_runtime();
  // The empty failure is only a starting value, since a Result needs one; both branches below
  // replace it.
  Result<Fetched> fetched = fail("");
  if (is_http_url(image_ref)) {
    auto url = parse_web_url(image_ref);
    if (!url) co_return fail("URL 解析失败: {}", url.error().message);
    if (is_private_host(url->host)) co_return fail("拒绝访问内网/回环地址: {}", url->host);
    // Jobs are built as named locals: g++ 12 corrupts temporaries built inside co_await.
    auto job = [image_ref, parsed = *url] { return download_web_image(image_ref, parsed); };
    fetched = co_await rt.blocking().run(std::move(job));
  } else {
    auto job = [image_ref, limits] { return read_local_image(image_ref, limits); };
    fetched = co_await rt.blocking().run(std::move(job));
  }
  if (!fetched) co_return fetched.error();

  Result<EncodedImage> encoded = fail("");
  try {
    // The job owns the bytes because the decoder only views them. It is mutable so that the share
    // can be moved on into the decode, which can shrink it or exchange it for another.
    auto job = [bytes = std::move(fetched->bytes), share = std::move(fetched->share)]() mutable {
      return decode_and_resize_image(bytes, std::move(share));
    };
    encoded = co_await rt.blocking().run(std::move(job));
  } catch (std::exception const& e) {
    co_return fail("图片处理任务调度失败: {}", e.what());
  }
  if (!encoded) co_return encoded.error();

  // The key is the digest of the encoded JPEG, not of the fetched bytes, so different files that
  // normalise to the same JPEG share one upload. It also means that a cache hit saves the upload
  // but not the fetch or the decode.
  std::string const digest = sha256_hex(encoded->jpeg);
  // The token names the sign-in; only its digest is kept.
  std::string const owner = sha256_hex(token);
  // A hit reports the reference of this request as its source, but keeps the filename and address
  // of the upload that created the record.
  if (auto hit = ImageUploadCache::instance().lookup(owner, digest, ImageUploadCache::Clock::now())) {
    (*hit)["source"] = fetched->source;
    (*hit)["cache_hit"] = true;
    co_return std::move(*hit);
  }

  std::string const upload_name = resized_upload_name(fetched->source_name);
  // The size must be read before the next statement: a braced initialiser is evaluated left to
  // right, so the JPEG would already have been moved from when the size was taken.
  std::uint64_t const jpeg_size = encoded->jpeg.size();
  UploadRequest upload{token, flow_id, upload_name, "image/jpeg", std::move(encoded->jpeg), jpeg_size};
  Result<UploadToken> uploaded = fail("");
  try {
    auto job = [upload = std::move(upload)]() mutable { return upload_via_token(std::move(upload)); };
    uploaded = co_await rt.blocking().run(std::move(job));
  } catch (std::exception const& e) {
    co_return fail("上传任务调度失败: {}", e.what());
  }
  if (!uploaded) co_return uploaded.error();

  nlohmann::json record = nlohmann::json::object();
  record["url"] = uploaded->public_url;
  record["filename"] = upload_name;
  record["mime_type"] = "image/jpeg";
  record["size"] = jpeg_size;
  record["width"] = encoded->width;
  record["height"] = encoded->height;
  // One clock reading serves both the expires_at text and the cache expiry, so the two count from
  // the same moment.
  auto const uploaded_at = ImageUploadCache::Clock::now();
  std::string expires_at = expires_at_from_ttl(uploaded->attachment_ttl_days, uploaded_at);
  record["expires_at"] = expires_at;
  record["source"] = fetched->source;
  record["backend"] = uploaded->backend;
  record["content_sha256"] = digest;
  // An address without a stated expiry is not reused: nothing says how long it lasts.
  if (!expires_at.empty()) {
    auto const whole = std::chrono::floor<std::chrono::seconds>(uploaded_at);
    // The day count is widened before multiplying because 24,856 days already exceed a 32-bit
    // signed number of seconds. A lifetime of 30 days adds 2,592,000 seconds.
    auto const expires = whole + std::chrono::seconds(static_cast<std::int64_t>(uploaded->attachment_ttl_days) * 86400);
    ImageUploadCache::instance().insert(owner, digest, record, expires);
  }
  co_return record;
}

}  // namespace norvel::tools
