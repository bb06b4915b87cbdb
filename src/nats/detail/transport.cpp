#include "nats/detail/transport.hpp"

#include "nats/detail/continuation.hpp"
#include "nats/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <optional>

namespace norvel::nats::detail {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
// Puts the error code into the awaited tuple, where plain use_awaitable would throw it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// For the reader's and the writer's own operations, which run back to back on one strand.
auto const next_step = as_continuation(use_tuple);

asio::awaitable<Result<void>> tls_handshake(ssl::stream<tcp::socket>& stream, std::string const& host) {
  // The expected name must be set before the handshake, since the certificate is verified during
  // it.
  if (auto r = expect_peer_identity(stream.native_handle(), host); !r) co_return r.error();
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (ec) co_return fail(describe_tls_failure(ec, stream.native_handle()));
  co_return ok();
}

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer b) override {
    if (tls_) co_return co_await tls_->async_read_some(b, next_step);
    co_return co_await socket_.async_read_some(b, next_step);
  }

  asio::awaitable<error_code> write(asio::const_buffer data) override {
    if (tls_) {
      auto [ec, n] = co_await asio::async_write(*tls_, data, next_step);
      co_return ec;
    }
    auto [ec, n] = co_await asio::async_write(socket_, data, next_step);
    co_return ec;
  }

  asio::awaitable<Result<void>> start_tls(ssl::context& ctx, std::string const& host) override {
    // The socket moves into the TLS stream, so from here on socket_ is an empty shell and the
    // other methods must go through tls_ when it is set. No read or write may be outstanding at
    // this point, as it would be left on the moved socket.
    tls_.emplace(std::move(socket_), ctx);
    co_return co_await tls_handshake(*tls_, host);
  }

  bool secure() const override { return tls_.has_value(); }

  // Shuts down the TCP socket itself, under TLS if need be, without waiting for a TLS goodbye.
  // Errors are dropped because the peer may already have gone.
  void close() override {
    error_code ignored;
    auto& s = tls_ ? tls_->next_layer() : socket_;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

 private:
  tcp::socket socket_;
  std::optional<ssl::stream<tcp::socket>> tls_;
};

template <class Next>
class WsTransport final : public Transport {
 public:
  // The arguments build the layers below the WebSocket: a socket alone, or a socket and a TLS
  // context. The options are set here because the decorator must be in place before the upgrade
  // request is sent.
  template <class... A>
  explicit WsTransport(A&&... a) : ws_(std::forward<A>(a)...) {
    ws_.binary(true);
    // Keeps a write in one frame instead of splitting it at the buffer size.
    ws_.auto_fragment(false);
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(boost::beast::http::field::user_agent, "norvel-nats");
    }));
  }

  websocket::stream<Next>& stream() { return ws_; }

  // May return part of a WebSocket message and does not report where one ends; the parser accepts
  // bytes cut anywhere, so the boundaries do not matter.
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer b) override {
    co_return co_await ws_.async_read_some(b, next_step);
  }

  asio::awaitable<error_code> write(asio::const_buffer data) override {
    auto [ec, n] = co_await ws_.async_write(data, next_step);
    co_return ec;
  }

  asio::awaitable<Result<void>> start_tls(ssl::context&, std::string const&) override {
    co_return fail("TLS cannot be started inside a WebSocket");
  }

  bool secure() const override { return std::is_same_v<Next, ssl::stream<tcp::socket>>; }

  void close() override {
    error_code ignored;
    auto& s = boost::beast::get_lowest_layer(ws_);
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

 private:
  websocket::stream<Next> ws_;
};

template <class Ws>
asio::awaitable<Result<void>> ws_handshake(Ws& ws, ServerUrl const& url) {
  auto [ec] = co_await ws.async_handshake(url.authority(), url.path, use_tuple);
  if (ec) co_return fail("WebSocket upgrade failed: {}", ec.message());
  co_return ok();
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Transport>>> open_transport(asio::any_io_executor ex,
                                                                   ServerUrl const& url,
                                                                   ssl::context* tls) {
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port), use_tuple);
  if (rec) co_return fail("cannot resolve {}: {}", url.host, rec.message());
  tcp::socket socket(ex);
  // Tries the resolved addresses in turn until one accepts; the error is reported only when none
  // did.
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (cec) co_return fail("cannot connect to {}: {}", url.authority(), cec.message());
  // Small operations such as a PING go out at once instead of waiting to be joined with later
  // bytes.
  socket.set_option(tcp::no_delay(true));

  if (!url.websocket()) co_return std::make_unique<TcpTransport>(std::move(socket));

  if (url.scheme == Scheme::ws) {
    auto t = std::make_unique<WsTransport<tcp::socket>>(std::move(socket));
    if (auto r = co_await ws_handshake(t->stream(), url); !r) co_return r.error();
    co_return std::unique_ptr<Transport>(std::move(t));
  }
  if (!tls) co_return fail("TLS is not configured");
  auto t = std::make_unique<WsTransport<ssl::stream<tcp::socket>>>(std::move(socket), *tls);
  // TLS comes first because the upgrade request travels inside it. The name checked is
  // certificate_name(), which for an announced node is the announcing server's and not the host
  // connected to.
  if (auto r = co_await tls_handshake(t->stream().next_layer(), url.certificate_name()); !r) co_return r.error();
  if (auto r = co_await ws_handshake(t->stream(), url); !r) co_return r.error();
  co_return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace norvel::nats::detail
