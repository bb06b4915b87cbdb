/*
 * Fetches one image into memory, following redirects itself: each pass of the loop is one exchange
 * with its own proxy choice and its share of a single deadline. The callbacks run inside perform()
 * and leave their findings in `verdict`, `location` and `body`, which the loop then reads in that
 * order of precedence. A redirect target must parse and pass the host check before it becomes the
 * next address.
 */
#include "builtin_tools/image_tools/detail/image_download.hpp"

#include "builtin_tools/image_tools/detail/http_client.hpp"
#include "builtin_tools/image_tools/detail/http_text.hpp"
#include "builtin_tools/image_tools/detail/proxy_env.hpp"
#include "builtin_tools/image_tools/private_host.hpp"
#include "builtin_tools/image_tools/timings.hpp"

#include <charconv>

namespace norvel::tools::detail {
namespace {

constexpr std::uint64_t kLimitBytes = IMAGE_DOWNLOAD_LIMIT_MB * 1024 * 1024;

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The whole value must be one number that fits: "12, 12" or an overflowing value counts as absent,
// leaving the limit to the count kept in on_body.
std::optional<std::uint64_t> content_length(std::vector<HttpHeader> const& headers) {
  auto value = find_header(headers, "Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

}  // namespace

Result<std::string> download_image(WebUrl const& start) {
  auto const limit = image_tool_timings().image_download;
  // Fixed once before the loop, so redirects share the time: after 3 s on the first hop, the
  // second gets the limit less 3 s.
  auto const deadline = std::chrono::steady_clock::now() + limit;
  auto client = HttpClient::create(limit, {ProxyChoice::Kind::direct, {}},
                                   [](boost::asio::ip::address const& a) { return !is_private_address(a); });
  if (!client) return fail("构造 HTTP client 失败: {}", client.error().message);

  WebUrl url = start;
  for (int redirects = 0;; ++redirects) {
    std::optional<Error> verdict;
    std::optional<std::string> location;
    std::string body;
    HttpRequest request;
    request.url = url.request_url();
    request.user_agent = IMAGE_USER_AGENT;
    request.proxy = proxy_from_environment(url.scheme, url.host);
    request.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    request.on_head = [&](long status, std::vector<HttpHeader> const& headers) {
      // A redirect without a Location falls through to the status test and fails as an ordinary
      // HTTP error.
      if (is_redirect(status) && (location = find_header(headers, "Location"))) return false;
      if (status < 200 || status > 299) {
        verdict = fail("下载图片返回 HTTP {}", status_with_reason(status));
        return false;
      }
      if (auto declared = content_length(headers); declared && *declared > kLimitBytes) {
        verdict = fail("图片 {:.1f}MB 超出 {}MB 上限", megabytes(*declared), IMAGE_DOWNLOAD_LIMIT_MB);
        return false;
      }
      return true;
    };
    request.on_body = [&](std::string_view chunk) {
      body.append(chunk);
      // Tested after appending, so `body` may pass the limit by one chunk; exactly 20971520 bytes
      // are still accepted.
      if (body.size() > kLimitBytes) {
        verdict = fail("图片实际字节 {:.1f}MB 超出 {}MB 上限", megabytes(body.size()), IMAGE_DOWNLOAD_LIMIT_MB);
        return false;
      }
      return true;
    };

    auto outcome = client->perform(request);
    // Comes before the outcome, since a callback that returned false has the more precise reason.
    if (verdict) return *verdict;
    if (!outcome.head_received) {
      if (outcome.address_refused) return fail("拒绝访问内网/回环地址: {}", url.host);
      return fail("下载图片失败: {}", outcome.error.value_or(""));
    }
    // Precedes the test of `outcome.error`, because on_head stopped this transfer on purpose.
    if (location) {
      // `redirects` counts those already followed: ten are followed and the eleventh fails.
      if (redirects == kMaxRedirects) return fail("下载图片失败: Maximum ({}) redirects followed", kMaxRedirects);
      auto next = parse_web_url(*location, &url);
      if (!next) return fail("下载图片失败: redirect to {}: {}", *location, next.error().message);
      // Also covers hops through a proxy, where the client's address check is not applied.
      if (is_private_host(next->host)) return fail("拒绝访问内网/回环地址: {}", next->host);
      url = std::move(*next);
      continue;
    }
    if (outcome.error) return fail("读取图片字节流失败: {}", *outcome.error);
    return body;
  }
}

}  // namespace norvel::tools::detail
