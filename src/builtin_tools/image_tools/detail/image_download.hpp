// The download of one image web address, with its size limits and host checks.
#pragma once

#include "builtin_tools/image_tools/web_url.hpp"

#include <cstdint>
#include <string>

namespace norvel::tools::detail {

inline constexpr std::uint64_t IMAGE_DOWNLOAD_LIMIT_MB = 20;
inline constexpr char const* IMAGE_USER_AGENT = "NorvelDesktop/1.0 (+read_image)";
inline constexpr int kMaxRedirects = 10;

// Blocking GET of `url` (already parsed and its host checked), following up to ten redirects
// whose targets pass the host check. Without a proxy, every address the name resolves to must
// pass the same check before a socket is opened, so a name that later resolves to a private
// address is refused. The time limit covers the whole download. Errors are the loader's texts.
Result<std::string> download_image(WebUrl const& url);

}  // namespace norvel::tools::detail
