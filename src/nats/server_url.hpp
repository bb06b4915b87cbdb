// The server address a connection is made to: nats://, tls://, ws:// or wss://.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace norvel::nats {

enum class Scheme { nats, tls, ws, wss };

struct ServerUrl {
  Scheme scheme = Scheme::nats;
  std::string host;  // without brackets for IPv6 addresses
  std::uint16_t port = 4222;
  std::string path = "/";  // the WebSocket request target, with its query

  bool websocket() const { return scheme == Scheme::ws || scheme == Scheme::wss; }
  // TLS from the start: tls:// (after the server's greeting) and wss:// (before the upgrade).
  bool tls() const { return scheme == Scheme::tls || scheme == Scheme::wss; }
  // "host:port" for the Host header and for log lines; never carries credentials.
  std::string authority() const;
};

// An address without a scheme is nats://. Credentials in the address are refused: the token
// travels in the options so that addresses can be logged.
Result<ServerUrl> parse_server_url(std::string_view text);

// The token and every message travel over this address: tls:// and wss:// qualify anywhere,
// plain nats:// and ws:// only to a loopback host (localhost, 127.0.0.0/8, ::1).
bool is_protected_transport(ServerUrl const& url);

}  // namespace norvel::nats
