// The address of a package a link names, read once by the same URL parser the downloader hands
// it to, so the host a question names is the host the download contacts.
#pragma once

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace norvel::deeplink::detail {

struct PackageAddress {
  std::string url;     // what the download requests
  std::string origin;  // "https://host[:port]" for the questions, in lower case
};

// https only, with an ASCII host on which every URL parser of the program agrees. The refusal's
// text otherwise: "包地址必须使用 https: {scheme}://{host}" or "包地址无效: {what was read}".
Result<PackageAddress> package_address(std::string_view url);

}  // namespace norvel::deeplink::detail
