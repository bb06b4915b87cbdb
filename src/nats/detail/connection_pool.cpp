// The pool walk: the first connection tries each given server in turn, and a lost connection is
// replaced by trying every server of the pool, with waits between rounds that grow to a cap.
#include "nats/detail/connection.hpp"

#include "nats/detail/connection_parts.hpp"
#include "nats/log_mask.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

namespace norvel::nats::detail {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::open(asio::any_io_executor ex,
                                                                      std::vector<ServerUrl> servers,
                                                                      Options options) {
  if (servers.empty()) co_return fail("invalid server address: no server");
  std::shared_ptr<asio::ssl::context> tls;
  // Plain nats:// needs it too when the server turns out to require TLS; servers a ws:// server
  // announces are ws:// as well.
  if (std::any_of(servers.begin(), servers.end(), [](auto const& u) { return u.scheme != Scheme::ws; })) {
    auto ctx = make_tls_context(options.tls);
    if (!ctx) co_return ctx.error();
    tls = std::move(*ctx);
  }
  auto const count = servers.size();
  auto conn = std::make_shared<Connection>(ex, std::move(servers), std::move(options), std::move(tls));
  Result<Session> session = fail("invalid server address: no server");
  auto const first = conn->options_.first_server % count;
  for (std::size_t k = 0; k < count; ++k) {
    auto const i = (first + k) % count;
    if (conn->options_.on_attempt) conn->options_.on_attempt(i);
    session = co_await conn->attempt_handshake(i, false);
    // An aborted attempt surfaces as a failed read; report it as the abort it is.
    auto const cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (session) break;
    if (count > 1)
      spdlog::debug("[NATS] no connection to {}: {}", conn->pool_.entries()[i].url.authority(),
                    mask_secrets(session.error().message));
  }
  if (!session) co_return session.error();
  conn->start_events();
  conn->transition(Input::handshake_done, &*session);
  auto report = [conn](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (std::exception const& x) {
      spdlog::error("[NATS] connection task failed: {}", x.what());
    }
  };
  asio::co_spawn(conn->strand_, conn->run(std::move(*session)), report);
  asio::co_spawn(conn->strand_, conn->expire_requests(), report);
  co_return conn;
}

asio::awaitable<void> Connection::run(Session s) {
  for (;;) {
    auto const connected_at = std::chrono::steady_clock::now();
    std::string reason;
    // Ended by the server (or the line to it), not by our keep-alive or network probe.
    bool by_server = true;
    if (s.owes_pong) {
      std::lock_guard lock(mutex_);
      append_locked("PONG\r\n");
    }
    for (auto& op : s.early) {
      if (auto r = handle(op); !r) {
        reason = r.error().message;
        break;
      }
    }
    s.early.clear();
    if (reason.empty() && s.early_error) reason = *s.early_error;
    if (reason.empty()) {
      auto result = co_await (read_loop(*s.transport, s.parser) || write_loop(*s.transport) || ping_loop() ||
                              watch_close() || probe_on_network_change());
      reason = std::visit([](auto const& r) { return r ? std::string() : r.error().message; }, result);
      by_server = result.index() != 2 && result.index() != 4;
    }
    s.transport->close();
    s.transport.reset();
    if (closing_) break;
    spdlog::warn("[NATS] connection to {} lost: {}", current_url().authority(), mask_secrets(reason));
    lose_written_pings();
    transition(Input::transport_lost);
    bool const brief = std::chrono::steady_clock::now() - connected_at < options_.timing.stable_connection;
    auto next = co_await reconnect(brief && by_server);
    if (!next) break;
    s = std::move(*next);
  }
  shutdown();
}

// Each round tries every server of the pool once, the lost one last, with no wait between them:
// losing one node of a cluster costs only the attempts at nodes that are down too. A round that
// finds none waits before the next, longer each time up to the cap, or less when the network
// comes back. A server that ended the connection soon after its handshake is tried again only
// after such a wait, as a failed round would be, so a server that greets and then drops every
// client is met at the pace of the waits while the others are still tried at once.
asio::awaitable<std::optional<Session>> Connection::reconnect(bool dropped_soon) {
  if (!dropped_soon) failed_rounds_ = 0;
  refused_rounds_ = 0;
  auto wait = [this]() -> asio::awaitable<void> {
    bool const refused = refused_rounds_ > 0;
    auto const delay = refused ? refused_delay(options_.timing, refused_rounds_, options_.random())
                               : reconnect_delay(options_.timing, failed_rounds_, options_.random());
    // A network that comes back changes nothing for a token the servers refuse.
    auto cut_short = [this, refused]() -> asio::awaitable<void> {
      if (refused)
        co_await stop_requested();
      else
        co_await network_or_stop();
    };
    if (options_.reconnect_wait)
      co_await (options_.reconnect_wait(delay) || cut_short());
    else
      co_await (sleep_for(delay) || cut_short());
  };
  std::size_t lost = 0;
  {
    std::lock_guard lock(mutex_);
    lost = pool_.current_index();
  }
  int attempt = 0;
  for (int round = 1;; ++round) {
    if (round > 1) {
      co_await wait();
      if (closing_) co_return std::nullopt;
    }
    if (!options_.reconnect || (options_.max_reconnects && round > *options_.max_reconnects)) {
      spdlog::warn("[NATS] giving up reconnecting to {}", current_url().authority());
      transition(Input::gave_up);
      co_return std::nullopt;
    }
    std::vector<std::size_t> order;
    {
      std::lock_guard lock(mutex_);
      order = pool_.walk();
    }
    bool every_one_refused = true;
    for (auto const server : order) {
      if (dropped_soon && server == lost) {
        dropped_soon = false;
        ++failed_rounds_;
        co_await wait();
        if (closing_) co_return std::nullopt;
      }
      ++attempt;
      auto result = co_await (attempt_handshake(server, true) || stop_requested());
      if (closing_) co_return std::nullopt;
      auto& session = std::get<0>(result);
      if (session) {
        transition(Input::handshake_done, &*session);
        co_return std::move(*session);
      }
      auto shown = mask_secrets(session.error().message);
      std::string where;
      {
        std::lock_guard lock(mutex_);
        where = pool_.entries()[server].url.authority();
      }
      spdlog::debug("[NATS] reconnection attempt {} to {} failed: {}", attempt, where, shown);
      every_one_refused = every_one_refused && session.error().message == refused_text;
      emit(make_event(EventKind::client_error, std::move(shown)));
    }
    ++failed_rounds_;
    if (every_one_refused) {
      if (refused_rounds_++ == 0) spdlog::warn("[NATS] every server refused the token; trying again at longer intervals");
    } else {
      refused_rounds_ = 0;
    }
  }
}

void Connection::learn_servers(ServerInfo const& info, bool secure) {
  ServerPool::Learned learned;
  std::size_t size = 0;
  bool warn = false;
  {
    std::lock_guard lock(mutex_);
    // A WebSocket client is told the nodes' WebSocket addresses, in connect_urls by the servers
    // seen so far, in ws_connect_urls by others.
    auto const& announced =
        pool_.current().websocket() && !info.ws_connect_urls.empty() ? info.ws_connect_urls : info.connect_urls;
    learned = pool_.learn(announced, secure);
    size = pool_.entries().size();
    warn = learned.refused > 0 && !refusal_logged_;
    refusal_logged_ = refusal_logged_ || warn;
  }
  // A server may announce as often as it likes: changes go to the debug log, and a refusal is
  // a warning once per connection.
  if (learned.added || learned.removed)
    spdlog::debug("[NATS] server pool: {} added, {} removed, {} servers in all", learned.added, learned.removed, size);
  if (learned.refused) {
    if (warn)
      spdlog::warn("[NATS] server pool: {} announced servers refused", learned.refused);
    else
      spdlog::debug("[NATS] server pool: {} announced servers refused", learned.refused);
  }
}

ServerUrl Connection::current_url() const {
  std::lock_guard lock(mutex_);
  return pool_.current();
}

std::vector<ServerUrl> Connection::servers() const {
  std::lock_guard lock(mutex_);
  std::vector<ServerUrl> out{pool_.current()};
  for (std::size_t i = 0; i < pool_.entries().size(); ++i)
    if (i != pool_.current_index()) out.push_back(pool_.entries()[i].url);
  return out;
}

}  // namespace norvel::nats::detail
