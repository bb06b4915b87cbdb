#include "deep_link/detail/link.hpp"

#include "common/url.hpp"
#include "common/utf8.hpp"
#include "deep_link/detail/text.hpp"
#include "downloader/downloader.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace norvel::deeplink::detail {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Every segment after the leading "/", empty ones included.
std::vector<std::string_view> all_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto const cut = path.find('/');
    out.push_back(path.substr(0, cut));
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace

std::optional<boost::urls::url_view> parse_link(std::string_view text) {
  auto parsed = common::parse_uri(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::string scheme_of(boost::urls::url_view url) { return lower_ascii(url.scheme()); }

std::optional<std::string> host_of(boost::urls::url_view url) {
  if (!url.has_authority()) return std::nullopt;
  return std::string(url.encoded_host());
}

std::vector<std::string> sub_path_of(boost::urls::url_view url) {
  std::vector<std::string> out;
  for (auto segment : all_segments(url.encoded_path()))
    if (!segment.empty()) out.emplace_back(segment);
  return out;
}

std::map<std::string, std::string> params_of(boost::urls::url_view url) {
  std::map<std::string, std::string> out;
  if (!url.has_query()) return out;
  for (auto const& param : url.params()) {
    // "a&&b" holds an empty pair that form data does not count.
    if (param.key.empty() && !param.has_value) continue;
    out.insert_or_assign(common::lossy_utf8(param.key), common::lossy_utf8(param.value));
  }
  return out;
}

std::optional<std::string> rewrite_universal_link(boost::urls::url_view url, std::string_view web_host,
                                                  std::string_view scheme) {
  if (web_host.empty() || scheme_of(url) != "https") return std::nullopt;
  auto host = host_of(url);
  if (!host || lower_ascii(*host) != lower_ascii(web_host)) return std::nullopt;
  auto segments = all_segments(url.encoded_path());
  if (segments.size() != 2 || segments[0] != "e") return std::nullopt;
  return fmt::format("{}://install-template?template_id={}", scheme, form_encode(segments[1]));
}

std::string loggable_link(std::string_view text) { return downloader::loggable_url(text); }

}  // namespace norvel::deeplink::detail
