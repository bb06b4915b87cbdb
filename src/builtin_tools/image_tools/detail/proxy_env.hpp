// The proxy an address would get from the environment, decided here so the caller knows it.
#pragma once

#include "builtin_tools/image_tools/detail/http_client.hpp"

#include <string_view>

namespace norvel::tools::detail {

// The variables curl itself reads: http_proxy (lower case only) for http, https_proxy or
// HTTPS_PROXY for https, then all_proxy or ALL_PROXY; no_proxy or NO_PROXY lists hosts, domain
// suffixes, addresses and address ranges that go direct ("*" for all). `host` may carry the
// brackets of an IPv6 literal.
ProxyChoice proxy_from_environment(std::string_view scheme, std::string_view host);

}  // namespace norvel::tools::detail
