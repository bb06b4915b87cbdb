/*
 * Decides from text or from a parsed address whether an image may be fetched over the web.
 * is_private_host works on the host as written, first by name and prefix and then, if it parses as
 * an IP literal, through is_private_address. IPv6 addresses that embed an IPv4 one are unpacked
 * and judged by the same IPv4 range table, so both families follow one set of ranges. The
 * functions keep no state.
 */
#include "builtin_tools/image_tools/private_host.hpp"

#include "builtin_tools/text/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace norvel::tools {
namespace {

// Only the letters A to Z change, independent of the locale; bytes of non-ASCII characters pass
// through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "172." followed by a decimal label from 16 to 31; leading zeros allowed.
bool is_private_172_label(std::string_view host) {
  if (!starts_with(host, "172.")) return false;
  auto label = host.substr(4);
  label = label.substr(0, label.find('.'));
  if (label.empty()) return false;
  unsigned value = 0;
  for (char c : label) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping above 255 keeps a long run of digits from overflowing `value`, which could
    // otherwise wrap back into 16 to 31.
    if (value > 255) return false;
  }
  return value >= 16 && value <= 31;
}

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  std::uint32_t const mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

bool is_private_v4(boost::asio::ip::address_v4 const& address) {
  std::uint32_t const a = address.to_uint();
  struct Range {
    std::uint32_t net;
    int bits;
  };
  // This network, private, shared (carrier NAT), loopback, link-local, IETF protocol
  // assignments, benchmarking, multicast and reserved: none of them is a public web server.
  static constexpr std::array<Range, 10> ranges{{{0x00000000, 8}, {0x0A000000, 8}, {0x64400000, 10},
                                                 {0x7F000000, 8}, {0xA9FE0000, 16}, {0xAC100000, 12},
                                                 {0xC0000000, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
                                                 {0xE0000000, 3}}};
  for (auto const& r : ranges)
    if (in_v4(a, r.net, r.bits)) return true;
  return false;
}

bool is_private_v6(boost::asio::ip::address_v6 const& address) {
  auto const b = address.to_bytes();
  auto v4_at = [&b](std::size_t i) {
    return boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{b[i], b[i + 1], b[i + 2], b[i + 3]});
  };
  if (address.is_loopback() || address.is_unspecified()) return true;
  if (address.is_v4_mapped()) return is_private_v4(v4_at(12));
  bool first96_zero = true;
  for (std::size_t i = 0; i < 12; ++i) first96_zero = first96_zero && b[i] == 0;
  if (first96_zero) return is_private_v4(v4_at(12));  // IPv4-compatible ::a.b.c.d
  if ((b[0] & 0xFE) == 0xFC) return true;                // unique local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;  // site-local fec0::/10
  if (b[0] == 0xFF) return true;                           // multicast
  static constexpr std::array<unsigned char, 12> nat64{0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(nat64.begin(), nat64.end(), b.begin())) return is_private_v4(v4_at(12));
  if (b[0] == 0x20 && b[1] == 0x02) return is_private_v4(v4_at(2));  // 6to4
  return false;
}

}  // namespace

bool is_http_url(std::string_view text) {
  auto const lowered = ascii_lower(text.substr(leading_whitespace_length(text)));
  return starts_with(lowered, "http://") || starts_with(lowered, "https://");
}

bool is_private_address(boost::asio::ip::address const& address) {
  if (address.is_v4()) return is_private_v4(address.to_v4());
  return is_private_v6(address.to_v6());
}

bool is_private_host(std::string_view host) {
  std::string const h = ascii_lower(trim_unicode(host));
  if (h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "[::1]") return true;
  // Names under "localhost" are loopback by definition (and curl resolves them so without
  // asking DNS); a proxy on this machine would reach its own loopback through them.
  std::string_view name = h;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // The dot in ".localhost" matters: "a.localhost" is caught, but "mylocalhost" is an ordinary
  // name.
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  // These are plain text prefixes, so a host name such as "10.example.com" is refused as well as a
  // real address.
  if (starts_with(h, "10.") || starts_with(h, "192.168.") || starts_with(h, "169.254.")) return true;
  if (is_private_172_label(h)) return true;
  // URLs write IPv6 hosts in brackets, which make_address does not accept, so they are removed
  // first.
  std::string_view literal = h;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  boost::system::error_code ec;
  auto const address = boost::asio::ip::make_address(std::string(literal), ec);
  // An ordinary host name does not parse as an address; `ec` is then set and the host counts as
  // not private.
  return !ec && is_private_address(address);
}

}  // namespace norvel::tools
