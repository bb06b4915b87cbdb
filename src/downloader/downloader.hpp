// The client's one HTTP download: a GET whose whole response body comes back in memory.
#pragma once

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::downloader {

// Called after every received chunk with the bytes received so far and the announced exact
// length (absent when the response does not announce one).
using ProgressCallback = std::function<void(uint64_t received, std::optional<uint64_t> content_length)>;

struct DownloadTiming {
  // Connection, headers and the whole body together.
  std::chrono::milliseconds total_limit = std::chrono::seconds(300);
};

// Follows up to 10 redirects. With `with_auth`, the signed-in user's token goes along as a bearer
// credential, but only to the platform's own origin (the configured API base); nothing is
// attached for any other host or when nobody is signed in. The callback runs on the calling
// coroutine, once per chunk, in order. Must be awaited on a thread of a runtime, whose blocking
// pool carries the transfer. Errors: "HTTP client 构建失败: {}", "请求失败: {}",
// "下载失败: HTTP {}" (status code and reason phrase), "下载流错误: {}".
boost::asio::awaitable<Result<std::string>> download_bytes(std::string url, bool with_auth,
                                                           ProgressCallback on_progress,
                                                           DownloadTiming timing = {});

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string http_status_text(long code);

// The address without userinfo, query or fragment, for log lines.
std::string loggable_url(std::string_view url);

// Whether both addresses have the same scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace norvel::downloader
