/*
 * Turns address text into ServerUrl values and judges whether an address may carry secrets. A list
 * is cut at commas and each entry goes through the single-address parser, which picks the scheme's
 * default port, checks host and port, and keeps path and query for WebSocket schemes. The first
 * bad entry ends the whole list with its error. The transport check works on the finished struct
 * and looks up no names.
 */
#include "nats/server_url.hpp"

#include "common/url.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include <charconv>

namespace norvel::nats {

// A colon marks an IPv6 host, whose brackets must come back to keep it apart from the port: "::1"
// with 4222 gives "[::1]:4222".
std::string ServerUrl::authority() const {
  bool const v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<ServerUrl> parse_server_url(std::string_view text) {
  std::string owned(text);
  // Without a scheme in front, the "a" of "a:4222" would itself be read as the scheme.
  if (owned.find("://") == std::string::npos) owned = "nats://" + owned;
  auto parsed = common::parse_uri(owned);
  if (!parsed) return fail("invalid server address: {}", parsed.error().message());
  auto const& u = *parsed;
  ServerUrl out;
  auto const scheme = u.scheme();
  if (scheme == "nats") {
    out.scheme = Scheme::nats;
    out.port = 4222;
  } else if (scheme == "tls") {
    out.scheme = Scheme::tls;
    out.port = 4222;
  } else if (scheme == "ws") {
    out.scheme = Scheme::ws;
    out.port = 80;
  } else if (scheme == "wss") {
    out.scheme = Scheme::wss;
    out.port = 443;
  } else {
    return fail("invalid server address: unsupported scheme '{}'", scheme);
  }
  if (u.has_userinfo()) return fail("invalid server address: credentials are not accepted in the address");
  if (u.host_type() == boost::urls::host_type::ipv6) {
    // host_address() leaves off the brackets that host() would keep for an IPv6 literal.
    out.host = u.host_address();
  } else if (u.host_type() == boost::urls::host_type::ipvfuture) {
    return fail("invalid server address: bad host");
  } else {
    out.host = u.host();
  }
  if (out.host.empty()) return fail("invalid server address: no host");
  // The host as it will be used, escapes decoded: it goes into the Host header, log lines and
  // the name the certificate is checked against, so it is a plain name or address and nothing
  // else (no CR/LF, "@", "/", NUL or space that an escape could carry).
  bool const v6 = u.host_type() == boost::urls::host_type::ipv6;
  if (!std::all_of(out.host.begin(), out.host.end(), [v6](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_' || (v6 && c == ':');
      }))
    return fail("invalid server address: bad host");
  if (u.has_port()) {
    auto const p = u.port();
    unsigned value = 0;
    auto const [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // from_chars stops at the first non-digit, so the end must be checked too: "42x" stops early,
    // "65536" fails the range, and an empty port yields an error code.
    if (ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535)
      return fail("invalid server address: bad port");
    out.port = static_cast<std::uint16_t>(value);
  }
  if (out.websocket()) {
    std::string path(u.encoded_path());
    if (path.empty()) path.push_back('/');
    if (u.has_query()) {
      path.push_back('?');
      path.append(u.encoded_query());
    }
    out.path = std::move(path);
  }
  return out;
}

Result<std::vector<ServerUrl>> parse_server_list(std::string_view text) {
  std::vector<ServerUrl> out;
  std::size_t position = 0;
  // The last entry is the one with no comma after it. For "a," the second pass sees empty text and
  // refuses entry 2, so a trailing comma is an error.
  for (;;) {
    auto const comma = text.find(',');
    auto entry = text.substr(0, comma);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    ++position;
    if (entry.empty()) return fail("invalid server address: entry {} of the list is empty", position);
    if (out.size() == max_servers) return fail("invalid server address: more than {} servers", max_servers);
    auto url = parse_server_url(entry);
    if (!url) {
      // A lone address is reported without a position, since there is no list to point into.
      if (comma == std::string_view::npos && position == 1) return url.error();
      return fail("{} (entry {} of the list)", url.error().message, position);
    }
    out.push_back(std::move(*url));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool is_protected_transport(ServerUrl const& url) {
  if (url.tls()) return true;
  std::string host = url.host;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost") return true;
  boost::system::error_code ec;
  // A host name other than localhost does not parse as an address, so it sets ec and counts as
  // unprotected even if it would resolve to loopback.
  auto const address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace norvel::nats
