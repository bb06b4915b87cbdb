#include "deep_link/detail/link.hpp"

#include "deep_link/detail/shown_text.hpp"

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one key or value: "+" is a space, "%XX" a byte; a "%" without two hex
// digits after it stays as written (the URL parser refuses those, this does not rely on it).
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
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
  // Boost.URL 1.81's params view walks past the end of an empty query followed by a fragment
  // ("x:?#"), so the pairs are read from the encoded query text here instead.
  std::map<std::string, std::string> out;
  if (!url.has_query()) return out;
  std::string_view rest = url.encoded_query();
  while (true) {
    auto const cut = rest.find('&');
    auto const pair = rest.substr(0, cut);
    // "a&&b" holds an empty pair that form data does not count.
    if (!pair.empty()) {
      auto const eq = pair.find('=');
      auto const key = form_decode(pair.substr(0, eq));
      auto value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      out.insert_or_assign(common::lossy_utf8(key), common::lossy_utf8(value));
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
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

std::string loggable_link(std::string_view text) { return loggable_value(downloader::loggable_url(text), 300); }

std::string loggable_value(std::string_view text, std::size_t max_chars) { return one_line(text, max_chars); }

}  // namespace norvel::deeplink::detail
