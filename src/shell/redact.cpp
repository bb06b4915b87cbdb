/*
 * Edits a parsed copy of a link, or cuts plain text when parsing fails; redact_args sends only
 * arguments that contain "://" or "?" through this.
 */
#include "shell/redact.hpp"

#include "common/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace norvel::shell {

std::string redact_url(std::string_view text) {
  auto parsed = common::parse_uri(text);
  if (!parsed) {
    auto cut = text.find_first_of("?#");
    // With neither mark present cut is npos, and substr keeps the whole text.
    return std::string(text.substr(0, cut));
  }
  boost::urls::url url(*parsed);
  url.remove_userinfo();
  url.remove_query();
  url.remove_fragment();
  return std::string(url.buffer());
}

std::vector<std::string> redact_args(std::vector<std::string> const& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (auto const& a : args) {
    out.push_back(a.find("://") != std::string::npos || a.find('?') != std::string::npos ? redact_url(a) : a);
  }
  return out;
}

}  // namespace norvel::shell
