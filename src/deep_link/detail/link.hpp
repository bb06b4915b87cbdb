// Reading a link: its parts as the actions see them, and the rewrite of a universal web link.
#pragma once

#include <boost/url/url_view.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::deeplink::detail {

// Nothing when the text is not an absolute URL.
std::optional<boost::urls::url_view> parse_link(std::string_view text);

// The scheme in lower case.
std::string scheme_of(boost::urls::url_view url);
// The host as written; nothing without an authority.
std::optional<std::string> host_of(boost::urls::url_view url);
// The path's segments as written, empty ones left out; none when the path is not absolute.
std::vector<std::string> sub_path_of(boost::urls::url_view url);
// The query's pairs decoded as form data, the last of a repeated key winning; ill-formed
// UTF-8 after decoding becomes U+FFFD.
std::map<std::string, std::string> params_of(boost::urls::url_view url);

// For an https link of `web_host` whose path is exactly "e" and one id (empty ids included),
// the install-template link of `scheme` that carries the id as `template_id`; otherwise nothing.
std::optional<std::string> rewrite_universal_link(boost::urls::url_view url, std::string_view web_host,
                                                  std::string_view scheme);

// The link for a log line: without userinfo, query and fragment, on one line and cut short (a
// link's host and path are as long as its maker wants).
std::string loggable_link(std::string_view text);
// A value from a link (a name, an id, a failure text that quotes one) for a log line: on one line,
// every hidden character spelled out, cut after `max_chars`.
std::string loggable_value(std::string_view text, std::size_t max_chars = 200);

}  // namespace norvel::deeplink::detail
