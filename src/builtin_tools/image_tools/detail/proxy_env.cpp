/*
 * Picks the proxy for one scheme and host from environment variables, read afresh on each call.
 * The variable for the scheme is tried before the general one, and the exclusion list is consulted
 * only once a proxy has been found. Hosts that are addresses are compared with list entries bit by
 * bit, other hosts by name or domain suffix.
 */
#include "builtin_tools/image_tools/detail/proxy_env.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace norvel::tools::detail {
namespace {

// An empty variable counts as unset, so an empty https_proxy still lets HTTPS_PROXY or all_proxy
// decide.
std::optional<std::string> env(char const* name) {
  char const* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Strips the brackets of "[::1]" before parsing; a host name gives nothing rather than an
// exception.
std::optional<boost::asio::ip::address> as_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool same_prefix(boost::asio::ip::address const& a, boost::asio::ip::address const& b, unsigned bits) {
  if (a.is_v4() != b.is_v4()) return false;
  auto bytes = [](boost::asio::ip::address const& x) {
    if (x.is_v4()) {
      auto v = x.to_v4().to_bytes();
      return std::vector<unsigned char>(v.begin(), v.end());
    }
    auto v = x.to_v6().to_bytes();
    return std::vector<unsigned char>(v.begin(), v.end());
  };
  auto const x = bytes(a), y = bytes(b);
  // Cuts the default of 128 down to 32 for IPv4, which also keeps the loop inside the arrays.
  bits = std::min<unsigned>(bits, static_cast<unsigned>(x.size() * 8));
  for (unsigned i = 0; i < bits; ++i) {
    // Bits are taken from the highest down: a prefix of 20 compares two whole bytes and the upper
    // four bits of the third.
    unsigned const byte = i / 8, shift = 7 - i % 8;
    if (((x[byte] >> shift) & 1) != ((y[byte] >> shift) & 1)) return false;
  }
  return true;
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  // "*" is a wildcard only when it is the whole list; among other entries it is compared like any
  // token.
  if (trim(list) == "*") return true;
  std::string const name = [&] {
    std::string h = lower(host);
    while (!h.empty() && h.back() == '.') h.pop_back();
    return h;
  }();
  auto const host_address = as_address(name);
  std::size_t start = 0;
  while (start <= list.size()) {
    // Either a comma or a blank ends a token, so "a, b" yields an empty one in between, skipped
    // below.
    auto end = list.find_first_of(", ", start);
    if (end == std::string_view::npos) end = list.size();
    std::string token = lower(trim(list.substr(start, end - start)));
    start = end + 1;
    if (token.empty()) continue;
    if (host_address) {
      unsigned bits = 128;
      std::string_view address_part = token;
      if (auto slash = token.find('/'); slash != std::string::npos) {
        address_part = std::string_view(token).substr(0, slash);
        bits = static_cast<unsigned>(std::atoi(token.c_str() + slash + 1));
      }
      if (auto net = as_address(address_part); net && same_prefix(*host_address, *net, bits)) return true;
      continue;
    }
    while (!token.empty() && token.front() == '.') token.erase(0, 1);
    while (!token.empty() && token.back() == '.') token.pop_back();
    if (token.empty()) continue;
    if (name == token) return true;
    // The dot keeps the match on a label boundary: "example.com" covers "img.example.com" (index 3
    // is a dot) but not "badexample.com" (index 2 is "d").
    if (name.size() > token.size() && name.ends_with(token) && name[name.size() - token.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

ProxyChoice proxy_from_environment(std::string_view scheme, std::string_view host) {
  std::optional<std::string> proxy;
  if (scheme == "http") proxy = env("http_proxy");
  if (scheme == "https") {
    proxy = env("https_proxy");
    if (!proxy) proxy = env("HTTPS_PROXY");
  }
  if (!proxy) proxy = env("all_proxy");
  if (!proxy) proxy = env("ALL_PROXY");
  if (!proxy) return {ProxyChoice::Kind::direct, {}};
  auto no_proxy = env("no_proxy");
  // The two lists are not merged: NO_PROXY is read only when no_proxy is unset or empty.
  if (!no_proxy) no_proxy = env("NO_PROXY");
  if (no_proxy && no_proxy_matches(*no_proxy, host)) return {ProxyChoice::Kind::direct, {}};
  return {ProxyChoice::Kind::via, *proxy};
}

}  // namespace norvel::tools::detail
