// The client's side of the protocol: INFO decoding and the lines a client sends.
#pragma once

#include "common/result.hpp"
#include "nats/message.hpp"
#include "nats/options.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace norvel::nats::detail {

Result<ServerInfo> parse_info(std::string_view json);

struct ConnectFields {
  std::string name;
  std::optional<std::string> token;
  bool echo = true;
  bool tls_required = false;
};

// "CONNECT {...}\r\n" with verbose and pedantic off, protocol 1 (asynchronous INFO updates),
// headers and no-responders statuses on.
std::string connect_line(ConnectFields const& fields);

// "NATS/1.0\r\nName: value\r\n...\r\n"; the fields must have been checked.
std::string encode_headers(Headers const& headers);

void append_pub(std::string& out, std::string_view subject, std::string_view reply,
                std::string_view payload);
void append_hpub(std::string& out, std::string_view subject, std::string_view reply,
                 std::string_view header_block, std::string_view payload);
void append_sub(std::string& out, std::string_view subject, std::string_view queue, std::uint64_t sid);
void append_unsub(std::string& out, std::uint64_t sid);

}  // namespace norvel::nats::detail
