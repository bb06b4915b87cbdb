// Whether a text is an absolute http or https address with a host.
#pragma once

#include "common/url.hpp"

#include <boost/url/parse.hpp>

#include <string_view>

namespace norvel::updater::detail {

inline bool is_web_address(std::string_view text) {
  auto parsed = common::parse_absolute_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
  return parsed->scheme() == "https" || parsed->scheme() == "http";
}

}  // namespace norvel::updater::detail
