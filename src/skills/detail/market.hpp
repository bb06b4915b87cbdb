// The market's addresses under the configured API base, and the signed-in user's credential.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvel::skills::detail {

inline constexpr std::string_view kNoApiBase = "未配置服务器地址，请在设置中填写 API Base URL";

// The configured api_base_url with every trailing "/" removed; nothing when it is absent or
// empty (the test is made before the trimming, so "///" gives the empty text).
std::optional<std::string> market_base();

// Whether both addresses have the same scheme, host and port (default ports filled in).
bool same_origin(std::string_view a, std::string_view b);

// "Authorization: Bearer <token>" when a user is signed in, else nothing.
boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> bearer_header();

}  // namespace norvel::skills::detail
