/*
 * Turns raw bytes, status codes and URLs into text fit for showing, logging or further parsing.
 * Body decoding reads the charset from the Content-Type value and converts through ICU, with lossy
 * UTF-8 as the fallback at each point where that cannot work. The functions share no state and
 * report no errors: input they cannot interpret gets a substitute result instead.
 */
#include "plugins/detail/text.hpp"

#include "common/url.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

namespace norvel::plugins::detail {

namespace {

// toUTF8String appends to its argument, so `out` has to start empty.
std::string to_utf8(icu::UnicodeString const& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The cast to unsigned char is required: std::tolower is undefined for negative values other than
// EOF, and bytes from 0x80 up are negative where char is signed.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into `s`. Blank input returns early because substr would throw when handed
// npos as its start. For " ab " b is 1 and the last kept index 2, giving length 2.
std::string_view trim(std::string_view s) {
  auto const b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The charset parameter of a media type, unquoted, or nothing.
std::optional<std::string> charset_of(std::string_view content_type) {
  // Starting at the first ";" skips the media type itself.
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    size_t const next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    size_t const eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      // The size test keeps a lone quote character from counting as both the opening and the
      // closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      // An empty value does not end the search; a later charset parameter can still supply the
      // name.
      if (!value.empty()) return std::string(value);
    }
    // `next` counts from the start of `rest`, which is pos + 1. In "a/b;x=1;charset=gbk" pos is 3
    // and next is 3, so the search moves on to 7, the second ";".
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

}  // namespace

// The lines are views into `text`, whose storage must outlive them. "a\r\n\nb" gives "a", "" and
// "b". A "\r" is dropped just in front of a line feed, so a last line "b\r" without one keeps it.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t const nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    // When the line feed was the last character this leaves `text` empty and the loop ends, which
    // is why no empty line follows it.
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string status_text(long code) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A linear search, so the order of the table does not matter. 404 gives "404 Not Found", and
  // 299, which has no entry, "299 <unknown status code>".
  auto const* found = std::find_if(std::begin(kReasons), std::end(kReasons),
                                   [code](auto const& r) { return r.first == code; });
  std::string_view const reason =
      found == std::end(kReasons) ? "<unknown status code>" : found->second;
  return fmt::format("{} {}", code, reason);
}

std::string decode_body(std::string_view bytes, std::string_view content_type) {
  auto const charset = charset_of(content_type);
  // UTF-8 under either spelling skips ICU, as does a missing charset.
  if (!charset || ascii_lower(*charset) == "utf-8" || ascii_lower(*charset) == "utf8")
    return common::lossy_utf8(bytes);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(charset->c_str(), &status));
  // U_FAILURE ignores ICU's warnings, such as the one for an ambiguous alias, so a converter
  // opened with a warning is still used. An unknown name ends here.
  if (U_FAILURE(status) || !converter) return common::lossy_utf8(bytes);
  icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(),
                             status);
  if (U_FAILURE(status)) return common::lossy_utf8(bytes);
  return to_utf8(decoded);
}

std::string loggable_url(std::string_view url) {
  auto parsed = common::parse_uri(url);
  // With no parsed parts to remove, cutting at the first "?" or "#" still drops query and
  // fragment; if neither occurs, find_first_of gives npos and substr keeps everything.
  if (!parsed) return std::string(url.substr(0, url.find_first_of("?#")));
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

}  // namespace norvel::plugins::detail
