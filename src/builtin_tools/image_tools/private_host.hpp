// Which image addresses may be fetched: web addresses only, and never hosts of the local network.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string_view>

namespace norvel::tools {

// After leading white space and with ASCII letters lower-cased, the text begins with "http://"
// or "https://".
bool is_http_url(std::string_view text);

// A host as the URL parser serialises it. Refused: localhost and names under it (trailing dots
// ignored), the loopback addresses and the private, link-local and other non-public ranges of
// IPv4 and IPv6 (IPv4 embedded in IPv6 included), and host names whose first labels read like a
// private IPv4 range ("10.", "172.16." to "172.31.", "192.168.", "169.254.").
bool is_private_host(std::string_view host);

// The same ranges for an address we are about to connect to, after the name was resolved.
bool is_private_address(boost::asio::ip::address const& address);

}  // namespace norvel::tools
