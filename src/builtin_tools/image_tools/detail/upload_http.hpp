// The client of the two upload steps: a total time limit and no proxy for loopback hosts.
#pragma once

#include "builtin_tools/image_tools/detail/http_client.hpp"

namespace norvel::tools::detail {

// Fails with "构造 HTTP client 失败: {}".
Result<HttpClient> build_upload_http_client(std::string_view url, std::chrono::milliseconds timeout);

}  // namespace norvel::tools::detail
