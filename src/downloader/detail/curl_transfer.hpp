// One HTTP GET through libcurl on the calling thread, its response delivered as events.
#pragma once

#include "common/result.hpp"
#include "downloader/handoff_queue.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace norvel::downloader::detail {

struct TransferEvent {
  enum class Kind {
    head,           // the final response's status line and headers have arrived
    data,           // a body chunk
    end,            // the body is complete
    request_error,  // failed before the final response's headers
    stream_error,   // failed while the body was arriving
  };
  Kind kind = Kind::end;
  long status = 0;                         // head
  std::optional<uint64_t> content_length;  // head: the announced exact size, when known
  std::string bytes;                       // data: the chunk; errors: the client's text
  std::string effective_url = {};          // head: the address that answered, after redirects
};

using TransferSender = HandoffQueue<TransferEvent>::Sender;

struct TransferRequest {
  std::string url;
  std::optional<std::string> authorization;  // the whole header value
  std::chrono::milliseconds total_limit{0};
  bool https_redirects_only = false;  // a redirect to anything but https ends the transfer
  // A redirect to another scheme, host or port ends the transfer before it is followed.
  bool same_origin_redirects_only = false;
};

class CurlTransfer {
 public:
  // Fails with the client's own text when the client cannot be set up.
  static Result<std::unique_ptr<CurlTransfer>> create(TransferRequest const& request);
  ~CurlTransfer();
  CurlTransfer(CurlTransfer const&) = delete;
  CurlTransfer& operator=(CurlTransfer const&) = delete;

  // Blocks until the transfer ends. Sends head before any data, then the data, then exactly one
  // of end or an error; nothing after the receiver has gone away (the transfer is cut short).
  void run(TransferSender events);

  // Public only so libcurl's C callbacks can reach it.
  struct Impl;

 private:
  explicit CurlTransfer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::downloader::detail
