// The handshake: the server's INFO, TLS when it asks for it, CONNECT with the renewed
// subscriptions, and the PONG that answers our PING. Until that PONG nothing the server sends is
// kept beyond what the protocol needs: messages go to their subscriptions at once (and are lost
// when there is none), PINGs are owed one PONG, and no message larger than the server's own
// limit is read at all.
#include "nats/detail/connection.hpp"

#include "nats/detail/connection_parts.hpp"
#include "nats/detail/protocol.hpp"
#include "nats/log_mask.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace norvel::nats::detail {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::string handshake_error(std::string const& server_text) {
  std::string lower;
  for (char c : server_text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  // A slow client's "Authentication Timeout" is no verdict on its token: an ordinary failed round.
  bool const timed_out = lower.find("timeout") != std::string::npos;
  if (lower.find("authorization violation") != std::string::npos ||
      (lower.find("authentication") != std::string::npos && !timed_out))
    return std::string(refused_text);
  return "server error: " + mask_secrets(server_text);
}

// Enough for the greeting: an INFO fits many times over, and a read is never larger.
constexpr std::size_t handshake_read = 16 * 1024;

}  // namespace

std::size_t Connection::read_limit(ServerInfo const& info) const {
  auto const cap = options_.max_message_size;
  return info.max_payload_announced ? std::min(info.max_payload, cap) : cap;
}

asio::awaitable<Result<Session>> Connection::attempt_handshake(std::size_t server, bool resubscribe) {
  ServerUrl url;
  {
    std::lock_guard lock(mutex_);
    url = pool_.entries()[server].url;
  }
  auto result = co_await (handshake(std::move(url), resubscribe) || sleep_for(options_.timing.connect_timeout));
  if (result.index() == 1) co_return fail("timed out");
  auto& session = std::get<0>(result);
  if (session) session->server = server;
  co_return std::move(session);
}

asio::awaitable<Result<Session>> Connection::handshake(ServerUrl url, bool resubscribe) {
  auto transport = co_await open_transport(strand_, url, tls_.get());
  if (!transport) co_return transport.error();
  Session s;
  s.transport = std::move(*transport);
  // No message may come before the greeting.
  s.parser.set_max_message(0);
  std::vector<char> buf(handshake_read);
  std::vector<ServerOp> ops;

  while (ops.empty()) {
    auto [ec, n] = co_await s.transport->read_some(asio::buffer(buf));
    if (ec) co_return fail("connection closed before the server's greeting: {}", ec.message());
    if (auto r = s.parser.feed({buf.data(), n}, ops); !r) co_return r.error();
  }
  if (ops.front().kind != ServerOp::Kind::info) co_return fail("protocol error: expected INFO");
  auto info = parse_info(ops.front().text);
  if (!info) co_return info.error();
  s.info = std::move(*info);
  s.parser.set_max_message(read_limit(s.info));

  if (!url.websocket()) {
    bool const offered = s.info.tls_required || s.info.tls_available;
    if (url.scheme == Scheme::tls && !offered) co_return fail("the server does not offer TLS");
    if (url.scheme == Scheme::tls || s.info.tls_required) {
      if (!tls_) co_return fail("TLS is not configured");
      if (auto r = co_await s.transport->start_tls(*tls_, url.certificate_name()); !r) co_return r.error();
    }
  }

  std::string hello = connect_line({.name = options_.name,
                                    .token = options_.token,
                                    .echo = options_.echo,
                                    .tls_required = s.transport->secure()});
  if (resubscribe) {
    std::lock_guard lock(mutex_);
    for (auto const& [sid, e] : subs_) {
      append_sub(hello, e.subject, e.queue_group, sid);
      s.subscribed.insert(sid);
    }
  }
  hello += "PING\r\n";
  if (auto ec = co_await s.transport->write(asio::buffer(hello)); ec)
    co_return fail("connection lost during the handshake: {}", ec.message());

  bool ponged = false;
  while (!ponged) {
    ops.clear();
    auto [ec, n] = co_await s.transport->read_some(asio::buffer(buf));
    if (ec) co_return fail("connection closed during the handshake: {}", ec.message());
    auto const fed = s.parser.feed({buf.data(), n}, ops);
    for (auto& op : ops) {
      // What follows the PONG in the same read is the reader's; it is at most one read.
      if (ponged) {
        s.early.push_back(std::move(op));
        continue;
      }
      switch (op.kind) {
        case ServerOp::Kind::pong: ponged = true; break;
        case ServerOp::Kind::err: co_return fail(handshake_error(op.text));
        case ServerOp::Kind::info:
          if (auto i = parse_info(op.text)) {
            s.info = std::move(*i);
            s.parser.set_max_message(read_limit(s.info));
          }
          break;
        case ServerOp::Kind::ok: break;
        case ServerOp::Kind::ping: s.owes_pong = true; break;
        // A renewed subscription may get messages before the PONG; they go where the reader
        // would put them, within each subscription's own bound.
        case ServerOp::Kind::msg: route(op.sid, std::move(op.msg)); break;
      }
    }
    // Bytes after the PONG that break the protocol end the connection the handshake made, as
    // they would a moment later; before it they end the attempt.
    if (!fed) {
      if (!ponged) co_return fed.error();
      s.early_error = fed.error().message;
    }
  }
  co_return s;
}

}  // namespace norvel::nats::detail
