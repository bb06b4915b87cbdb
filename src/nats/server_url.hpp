// The server address a connection is made to: nats://, tls://, ws:// or wss://.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::nats {

enum class Scheme { nats, tls, ws, wss };

struct ServerUrl {
  Scheme scheme = Scheme::nats;
  std::string host;  // without brackets for IPv6 addresses
  std::uint16_t port = 4222;
  std::string path = "/";  // the WebSocket request target, with its query
  // The name the server's certificate must carry; empty: `host`. A server learned from another's
  // announcement is held to the announcer's name.
  std::string tls_name;

  bool websocket() const { return scheme == Scheme::ws || scheme == Scheme::wss; }
  // TLS from the start: tls:// (after the server's greeting) and wss:// (before the upgrade).
  bool tls() const { return scheme == Scheme::tls || scheme == Scheme::wss; }
  // "host:port" for the Host header and for log lines; never carries credentials.
  std::string authority() const;
  std::string const& certificate_name() const { return tls_name.empty() ? host : tls_name; }
};

// An address without a scheme is nats://. Credentials in the address are refused: the token
// travels in the options so that addresses can be logged.
Result<ServerUrl> parse_server_url(std::string_view text);

// A comma-separated list of addresses, as NATS clients take them ("a:4222, tls://b:4222"): blanks
// around each entry are ignored; an empty entry, a bad one or more than `max_servers` entries
// refuse the whole list. The error names the entry by position, never by its text.
inline constexpr std::size_t max_servers = 32;
Result<std::vector<ServerUrl>> parse_server_list(std::string_view text);

// The token and every message travel over this address: tls:// and wss:// qualify anywhere,
// plain nats:// and ws:// only to a loopback host (localhost, 127.0.0.0/8, ::1).
bool is_protected_transport(ServerUrl const& url);

}  // namespace norvel::nats
