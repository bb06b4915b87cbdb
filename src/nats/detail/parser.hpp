// Incremental reader of the server's side of the protocol: bytes in, whole operations out.
#pragma once

#include "common/result.hpp"
#include "nats/message.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::nats::detail {

struct ServerOp {
  enum class Kind { info, msg, ping, pong, ok, err };
  Kind kind = Kind::ok;
  std::string text;  // the INFO object, or the -ERR text without its quotes
  std::uint64_t sid = 0;
  Message msg;
};

// Bytes may arrive cut anywhere, a line or a payload spread over many reads, or several
// operations in one read; the operations come out the same either way.
class Parser {
 public:
  struct Limits {
    std::size_t max_control_line = 64 * 1024;
    std::size_t max_message = 64 * 1024 * 1024;  // what a misbehaving server may make us hold
  };
  Parser() = default;
  explicit Parser(Limits limits) : limits_(limits) {}

  // Appends every operation completed by these bytes. After an error the stream is unusable.
  Result<void> feed(std::string_view bytes, std::vector<ServerOp>& out);

  void reset();

 private:
  Result<void> control_line(std::string_view line, std::vector<ServerOp>& out);

  Limits limits_;
  std::string buf_;
  std::size_t pos_ = 0;
  // Set while the payload of a MSG or HMSG is awaited.
  bool in_payload_ = false;
  std::size_t header_len_ = 0;
  std::size_t total_len_ = 0;
  ServerOp pending_;
};

// Reads "NATS/1.0[ status[ description]]" followed by "Name: value" lines and a blank line.
Result<void> parse_header_block(std::string_view block, Message& msg);

}  // namespace norvel::nats::detail
