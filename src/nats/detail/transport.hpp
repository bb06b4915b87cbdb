// The byte stream under the protocol: TCP, TCP upgraded to TLS, WebSocket, WebSocket over TLS.
#pragma once

#include "common/result.hpp"
#include "nats/server_url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <memory>
#include <tuple>

namespace norvel::nats::detail {

// One read and one write may be outstanding at a time, from the same strand.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) = 0;
  // On WebSocket the bytes go out as one binary message.
  virtual boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer data) = 0;
  // Switches a plain TCP stream to TLS in place, after the server's greeting came in clear.
  virtual boost::asio::awaitable<Result<void>> start_tls(boost::asio::ssl::context& ctx,
                                                         std::string const& host) = 0;
  virtual bool secure() const = 0;
  // Ends the stream at once; outstanding operations complete with an error.
  virtual void close() = 0;
};

// Connects and, for ws:// and wss://, performs TLS and the WebSocket upgrade. `tls` is needed for
// tls:// and wss:// and for servers that require TLS.
boost::asio::awaitable<Result<std::unique_ptr<Transport>>> open_transport(
    boost::asio::any_io_executor ex, ServerUrl const& url, boost::asio::ssl::context* tls);

}  // namespace norvel::nats::detail
