// Web addresses parsed the way browsers parse them, so the host we check is the host we connect to.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::tools {

// An http or https address after parsing; every part is already in its serialised form
// (percent-encoded, host lower-cased and in ASCII, IPv4 in dotted decimal, IPv6 in brackets).
struct WebUrl {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::vector<std::string> path;      // segments; "/a/b" is {"a", "b"}
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string href() const;
  // What goes on the wire: no user name, password or fragment.
  std::string request_url() const;
  std::string path_text() const;
};

// Parses `input`, relative to `base` when given (as a Location header is). Only the http and
// https schemes are accepted; a failure carries the standard's name of the error, such as
// "host-missing" or "IPv4-out-of-range-part".
Result<WebUrl> parse_web_url(std::string_view input, WebUrl const* base = nullptr);

// The host parser of the standard for http(s) hosts: percent-decoding, IDNA to ASCII, the IPv4
// forms (decimal, hexadecimal, octal, fewer than four parts) and IPv6 literals in brackets.
Result<std::string> parse_web_host(std::string_view input);

}  // namespace norvel::tools
