// Turns one image reference (web address or local file) into an uploaded, normalised JPEG.
#pragma once

#include "common/records/sandbox.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvel::tools {

inline constexpr std::uint64_t IMAGE_SOURCE_FILE_LIMIT_MB = 50;

// Uploaded images by the SHA-256 of their JPEG bytes, so the same picture is uploaded once while
// its address lasts. A record is served only before its expiry instant, and only to the sign-in
// that uploaded it: an operation for another sign-in empties the cache first. Unbounded: a
// session uploads few distinct pictures.
class ImageUploadCache {
 public:
  using Clock = std::chrono::system_clock;

  static ImageUploadCache& instance();
  // `owner` names the sign-in (any text that differs between two of them).
  std::optional<nlohmann::json> lookup(std::string const& owner, std::string const& sha256, Clock::time_point now);
  // `expires` in whole seconds: an address may outlast what a nanosecond clock can count.
  void insert(std::string const& owner, std::string const& sha256, nlohmann::json record, std::chrono::sys_seconds expires);

 private:
  struct Entry {
    nlohmann::json record;
    std::chrono::sys_seconds expires;
  };
  void adopt(std::string const& owner);

  std::mutex mutex_;
  std::string owner_;
  std::unordered_map<std::string, Entry> records_;
};

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// "{stem}_resized.jpg": the name up to its last "." (a name whose only "." leads keeps it
// whole); "image" stands in for an empty stem.
std::string resized_upload_name(std::string_view source_name);

// The upload name source of a web address: the last path segment as serialised, or "image".
std::string source_name_of_url_path(std::string_view serialised_path);

// Loads, normalises and uploads one reference, or answers the reason it cannot. The record has
// url, filename, mime_type, size, width, height, expires_at, source, backend, content_sha256
// and, when served from the cache, cache_hit. Must run on a runtime whose blocking pool takes
// the file reads, the download, the decoding and the upload.
// With `limits` a local file is opened as tool_target gives it.
using SharedFolderLimits = std::shared_ptr<std::vector<common::FolderPermission> const>;
boost::asio::awaitable<Result<nlohmann::json>> load_image_source(std::string image_ref, std::string token,
                                                                 std::string flow_id,
                                                                 SharedFolderLimits limits = nullptr);

}  // namespace norvel::tools
