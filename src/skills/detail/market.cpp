/*
 * Supplies the market's base address and the user's bearer header, and compares the origins of two
 * addresses. The installer relies on that comparison to decide whether a download carries the
 * credential, so loosening it would widen where the credential goes.
 */
#include "skills/detail/market.hpp"

#include "common/config.hpp"
#include "common/url.hpp"
#include "common/user_manager.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace norvel::skills::detail {

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(Origin const&) const = default;
};

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

std::optional<Origin> origin_of(std::string_view address) {
  auto parsed = common::parse_absolute_uri(address);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Origin o;
  o.scheme = lower(parsed->scheme());
  o.host = lower(parsed->encoded_host().decode());
  if (parsed->has_port() && !parsed->port().empty()) {
    o.port = parsed->port_number();
  } else if (o.scheme == "http") {
    o.port = 80;
  } else if (o.scheme == "https") {
    o.port = 443;
  }
  return o;
}

}  // namespace

std::optional<std::string> market_base() {
  auto const config = common::load_app_config();
  if (!config.api_base_url || config.api_base_url->empty()) return std::nullopt;
  std::string base = *config.api_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto const left = origin_of(a);
  auto const right = origin_of(b);
  // An address that cannot be parsed has no origin and matches nothing, not even itself.
  return left && right && *left == *right;
}

boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> bearer_header() {
  std::vector<std::pair<std::string, std::string>> headers;
  if (auto token = co_await common::get_current_token()) headers.emplace_back("Authorization", "Bearer " + *token);
  co_return headers;
}

}  // namespace norvel::skills::detail
