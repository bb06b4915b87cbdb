// Text helpers of the plugins: line splitting, HTTP status texts, body decoding, loggable URLs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvel::plugins::detail {

// Split at "\n", a "\r" before it dropped; a final line feed adds no empty line, and an empty
// text has no lines.
std::vector<std::string_view> text_lines(std::string_view text);

// "404 Not Found"; a code without a standard reason phrase gets "<unknown status code>".
std::string status_text(long code);

// The body as text in the character set that the Content-Type value declares (UTF-8 when it
// declares none or one that is not known), ill-formed input replaced by U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

// The URL without userinfo, query and fragment, for logs and console lines; a text that does not
// parse as a URL is cut at its first "?" or "#" and kept otherwise.
std::string loggable_url(std::string_view url);

}  // namespace norvel::plugins::detail
