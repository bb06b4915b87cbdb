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
// operations in one read; the operations come out the same either way. A message's bytes go
// straight into the message as they come, so a large one is held once, not twice.
class Parser {
 public:
  struct Limits {
    std::size_t max_control_line = 64 * 1024;
    // Headers and payload of one message: a larger one is refused on its control line, before
    // any of its bytes are held.
    std::size_t max_message = 64 * 1024 * 1024;
  };
  Parser() = default;
  explicit Parser(Limits limits) : limits_(limits) {}

  // Appends every operation completed by these bytes. After an error the stream is unusable.
  Result<void> feed(std::string_view bytes, std::vector<ServerOp>& out);

  // For messages whose control line comes after the call: what the server has announced.
  void set_max_message(std::size_t bytes) { limits_.max_message = bytes; }
  std::size_t max_message() const { return limits_.max_message; }

  void reset();

 private:
  Result<void> control_line(std::string_view line, std::vector<ServerOp>& out);
  Result<void> finish_message(std::vector<ServerOp>& out);

  Limits limits_;
  std::string line_;  // the control line read so far
  // Set while the headers and payload of a MSG or HMSG are awaited; they gather in body_, with
  // the CR LF that ends them.
  bool in_payload_ = false;
  std::size_t header_len_ = 0;
  std::size_t total_len_ = 0;
  std::string body_;
  ServerOp pending_;
};

// Reads "NATS/1.0[ status[ description]]" followed by "Name: value" lines and a blank line.
Result<void> parse_header_block(std::string_view block, Message& msg);

}  // namespace norvel::nats::detail
