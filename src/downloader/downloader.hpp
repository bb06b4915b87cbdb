// The client's one HTTP download: a GET whose response body comes back in memory or in a file.
#pragma once

#include "common/result.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::downloader {

// Called after every received chunk with the bytes received so far and the announced exact
// length (absent when the response does not announce one).
using ProgressCallback = std::function<void(uint64_t received, std::optional<uint64_t> content_length)>;

// The most any caller takes into memory: far above a runtime archive or a package, far below
// what would exhaust the machine.
inline constexpr uint64_t default_max_body_bytes = uint64_t{1} << 30;
// The most memory set aside on the strength of an announced length alone.
inline constexpr uint64_t kMaxReservedBytes = uint64_t{64} << 20;
// Received chunks waiting for the consumer (the disk writer, the caller's buffer); the transfer
// waits while this many are queued, so a slow consumer never lets the body pile up in memory.
inline constexpr std::size_t kQueuedChunks = 64;

struct DownloadLimits {
  // Connection, headers and the whole body together, on `clock` as well as on the transfer's own
  // real-time clock.
  std::chrono::milliseconds total_limit = std::chrono::seconds(300);
  // Checked against the announced length before anything is kept, and against the bytes
  // received, so neither a lying header nor an endless body can take the memory.
  uint64_t max_body_bytes = default_max_body_bytes;
  // Refuses a redirect to plain http (or anything but https), for downloads whose integrity a
  // downgrade would put at risk.
  bool https_redirects_only = false;
  // Refuses a redirect to another scheme, host or port before it is followed, for downloads the
  // user agreed to by the host they were shown: the transfer ends with
  // "请求失败: a redirect to another origin was refused: {scheme://host:port}".
  bool same_origin_redirects_only = false;
  // A transfer that receives nothing for this long (no head, no byte of the body) ends, however
  // much of the total limit is left.
  std::chrono::milliseconds idle_limit = std::chrono::seconds(30);
  // A transfer that receives fewer than `min_bytes_per_window` bytes in a `rate_window` ends,
  // however much of the total limit is left: a source that sends a byte now and then gives way,
  // while a slow but steady one may use the whole total limit. 0: no such rule.
  uint64_t min_bytes_per_window = 0;
  std::chrono::milliseconds rate_window = std::chrono::seconds(30);
  // The clock the idle and total limits are measured on; the system clock when null.
  runtime::Clock* clock = nullptr;
};

// The limits of every download that fetches code or packages to be installed or run (skills, MCP
// packages, runtime archives, packages a link names, updates): a redirect to anything but https
// ends the transfer with "请求失败: a redirect to an address that is not https was refused".
DownloadLimits code_download_limits(std::chrono::milliseconds total_limit = std::chrono::seconds(300));

// Follows up to 10 redirects; the line that logs a completed download names the address that
// answered. With `with_auth`, the signed-in user's token goes along as a bearer
// credential, but only to the platform's own origin (the configured API base); nothing is
// attached for any other host or when nobody is signed in. The callback runs on the calling
// coroutine, once per chunk, in order. Must be awaited on a thread of a runtime, whose blocking
// pool carries the transfer. Errors: "HTTP client 构建失败: {}", "请求失败: {}",
// "下载失败: HTTP {}" (status code and reason phrase), "下载失败: 内容长度 {} 字节超出上限 {} 字节",
// "下载流错误: {}" (a body past the limit included). The idle limit ends a download with
// "请求失败: {} 秒内未收到任何数据" before the head, "下载流错误: {} 秒内未收到任何数据" after it;
// the total limit, on the same clock, with "{} 秒内未完成" in their place.
// The body is held in pieces while it arrives and joined once at the end, so growing it never
// holds a second copy: the memory it takes stays within `max_body_bytes` and one piece.
boost::asio::awaitable<Result<std::string>> download_bytes(std::string url, bool with_auth,
                                                           ProgressCallback on_progress,
                                                           DownloadLimits limits = {});

// The same download with the body written to `file` as it arrives, never held whole in memory;
// the callback runs once each chunk is in the file. The file is created here and must not exist
// yet ("下载失败: 无法创建文件 {}: {}"); a failed download removes it again. A write that fails
// ends the download with "下载流错误: 写入文件 {} 失败: {}". Gives the bytes written.
boost::asio::awaitable<Result<uint64_t>> download_to_file(std::string url, bool with_auth, ProgressCallback on_progress,
                                                          std::filesystem::path file, DownloadLimits limits = {});

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string http_status_text(long code);

// The address without userinfo, query or fragment, for log lines.
std::string loggable_url(std::string_view url);

// Whether both addresses have the same scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace norvel::downloader
