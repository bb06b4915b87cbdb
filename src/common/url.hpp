// URL parsing through Boost.URL with the one rule its 1.81 parser misses.
#pragma once

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <string_view>

namespace norvel::common {

namespace detail {

// Boost.URL 1.81 ends an IPv4 host at its last digit, so "http://127.0.0.1.evil.example/" reads
// as host 127.0.0.1 with the path ".evil.example/", while every client connects to the named
// host. After an authority a path is empty or begins with "/"; anything else is refused.
inline boost::system::result<boost::urls::url_view> checked(boost::system::result<boost::urls::url_view> parsed) {
  if (!parsed) return parsed;
  if (parsed->has_authority()) {
    auto const path = parsed->encoded_path();
    if (!path.empty() && path.front() != '/') return boost::system::error_code(boost::urls::grammar::error::mismatch);
  }
  return parsed;
}

}  // namespace detail

inline boost::system::result<boost::urls::url_view> parse_uri(std::string_view text) {
  return detail::checked(boost::urls::parse_uri(text));
}

inline boost::system::result<boost::urls::url_view> parse_absolute_uri(std::string_view text) {
  return detail::checked(boost::urls::parse_absolute_uri(text));
}

inline boost::system::result<boost::urls::url_view> parse_uri_reference(std::string_view text) {
  return detail::checked(boost::urls::parse_uri_reference(text));
}

}  // namespace norvel::common
