#include "deep_link/detail/package_address.hpp"

#include "common/url.hpp"
#include "deep_link/detail/shown_text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace norvel::deeplink::detail {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

bool all_plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

Error invalid_address(std::string_view what) { return Error(fail("包地址无效: {}", what)); }

}  // namespace

Result<PackageAddress> package_address(std::string_view url) {
  CurlUrl parsed(curl_url());
  if (!parsed) return fail(std::string("包地址无效: ?"));
  std::string const text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return invalid_address("?");

  auto const scheme = lowered(url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
  auto const host = url_part(parsed.get(), CURLUPART_HOST).value_or("");
  auto const port = url_part(parsed.get(), CURLUPART_PORT);
  std::string origin = one_line(scheme) + "://" + one_line(lowered(host));
  if (port) origin += ":" + one_line(*port);
  if (scheme != "https") return fail("包地址必须使用 https: {}", origin);
  // A name in other scripts can pass for a known one; the platform's addresses are plain ASCII.
  if (host.empty() || !all_plain_ascii(host)) return invalid_address(origin);

  auto request = url_part(parsed.get(), CURLUPART_URL);
  if (!request) return invalid_address(origin);
  // The installers read the address again (for the user's credential, for their logs): it is
  // taken only when their parser finds the same host and port in it.
  auto again = common::parse_absolute_uri(*request);
  if (!again || lowered(std::string(again->encoded_host())) != lowered(host) ||
      (again->has_port() ? std::optional<std::string>(again->port()) : std::nullopt) != port) {
    return invalid_address(origin);
  }
  return PackageAddress{std::move(*request), std::move(origin)};
}

}  // namespace norvel::deeplink::detail
