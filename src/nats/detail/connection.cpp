#include "nats/detail/connection.hpp"

#include "nats/detail/nuid.hpp"
#include "nats/detail/protocol.hpp"
#include "nats/log_mask.hpp"
#include "nats/subject.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <random>

namespace norvel::nats::detail {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Above this many unsent bytes, publishers wait for the writer.
constexpr std::size_t high_water = 4 * 1024 * 1024;
constexpr std::size_t read_chunk = 64 * 1024;

char const* const closed_text = "connection closed";

// Throws when cancelled, so that aborting a task waiting on "reply or time limit" ends it
// instead of passing for an expired limit.
asio::awaitable<void> sleep_for(milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string handshake_error(std::string const& server_text) {
  std::string lower;
  for (char c : server_text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower.find("authorization violation") != std::string::npos ||
      lower.find("authentication") != std::string::npos)
    return "authorization violation";
  return "server error: " + mask_secrets(server_text);
}

Event event(EventKind kind, std::string text = {}) {
  Event e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// The reader, the writer and what they wake follow each other on one thread instead of handing
// the strand to another thread of the pool at every step. A caller that already serialises its
// work on a strand (the cloud link does) gets the connection's tasks on that same strand, so a
// consumer there is resumed inside the reader's handler, and its reply written inside its own.
asio::any_io_executor own_strand(asio::any_io_executor const& ex) {
  auto const continuation = asio::execution::relationship.continuation;
  if (auto const* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return asio::prefer(*s, continuation);
  if (auto const* s = ex.target<asio::strand<asio::any_io_executor>>()) return asio::prefer(*s, continuation);
  return asio::make_strand(asio::prefer(ex, continuation));
}

// What a queued message costs, near enough: its texts, not the allocator's overhead.
std::size_t pending_weight(Message const& m) {
  std::size_t n = m.subject.size() + m.payload.size() + m.status_description.size();
  if (m.reply) n += m.reply->size();
  if (m.headers)
    for (auto const& [name, value] : m.headers->fields()) n += name.size() + value.size() + 4;
  return n;
}

double default_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

Connection::Connection(asio::any_io_executor ex, std::vector<ServerUrl> servers, Options options,
                       std::shared_ptr<asio::ssl::context> tls)
    : ex_(ex),
      strand_(own_strand(ex)),
      options_(std::move(options)),
      tls_(std::move(tls)),
      inbox_prefix_(options_.inbox_prefix + "." + new_nuid()),
      events_(std::make_shared<AsyncQueue<Event>>()),
      pool_(std::move(servers), options_.max_discovered_servers) {
  if (!options_.random) options_.random = default_random;
}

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
  for (std::size_t i = 0; i < count; ++i) {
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

void Connection::start_events() {
  // Handlers run here, one at a time, away from the reader: a handler may await the connection.
  auto run = [](std::shared_ptr<AsyncQueue<Event>> events, EventCallback cb) -> asio::awaitable<void> {
    while (auto event = co_await events->pop()) {
      if (!cb) continue;
      try {
        co_await cb(std::move(*event));
      } catch (std::exception const& x) {
        spdlog::error("[NATS] connection event handler failed: {}", x.what());
      }
    }
  };
  asio::co_spawn(ex_, run(events_, options_.on_event), [](std::exception_ptr e) {
    if (e) spdlog::error("[NATS] connection event task ended by an exception");
  });
}

void Connection::emit(Event event) { events_->push(std::move(event)); }

void Connection::transition(Input input, Session* session) {
  State from;
  State to;
  {
    std::lock_guard lock(mutex_);
    from = state_;
    auto next = next_state(from, input);
    if (!next) return;
    to = *next;
    state_ = to;
    if (input == Input::handshake_done && session) {
      pool_.set_current(session->server);
      secure_ = session->transport->secure();
      refusal_logged_ = false;
      info_ = session->info;
      pings_out_ = 0;
      // Subscriptions made or ended while the handshake ran go out ahead of queued publications.
      std::string changes;
      for (auto const& [sid, e] : subs_)
        if (!session->subscribed.contains(sid)) append_sub(changes, e.subject, e.queue_group, sid);
      for (auto sid : session->subscribed)
        if (!subs_.contains(sid)) append_unsub(changes, sid);
      out_.insert(0, changes);
    }
  }
  if (to == State::connected) {
    write_wake_.notify();
    if (session) learn_servers(session->info, session->transport->secure());
    bool const again = from == State::reconnecting;
    if (again) spdlog::info("[NATS] reconnected to {}", current_url().authority());
    auto e = event(EventKind::connected);
    e.reconnected = again;
    emit(std::move(e));
  } else if (to == State::reconnecting) {
    emit(event(EventKind::disconnected));
  } else if (to == State::closed) {
    emit(event(EventKind::closed));
  }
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
  std::vector<char> buf(16 * 1024);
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
    if (auto r = s.parser.feed({buf.data(), n}, ops); !r) co_return r.error();
    for (auto& op : ops) {
      if (ponged) {
        s.early.push_back(std::move(op));
        continue;
      }
      switch (op.kind) {
        case ServerOp::Kind::pong: ponged = true; break;
        case ServerOp::Kind::err: co_return fail(handshake_error(op.text));
        case ServerOp::Kind::info:
          if (auto i = parse_info(op.text)) s.info = std::move(*i);
          break;
        case ServerOp::Kind::ok: break;
        default: s.early.push_back(std::move(op)); break;
      }
    }
  }
  co_return s;
}

asio::awaitable<void> Connection::run(Session s) {
  for (;;) {
    std::string reason;
    for (auto& op : s.early) {
      if (auto r = handle(op); !r) {
        reason = r.error().message;
        break;
      }
    }
    s.early.clear();
    if (reason.empty()) {
      auto result = co_await (read_loop(*s.transport, s.parser) || write_loop(*s.transport) || ping_loop() ||
                              watch_close() || probe_on_network_change());
      reason = std::visit([](auto const& r) { return r ? std::string() : r.error().message; }, result);
    }
    s.transport->close();
    s.transport.reset();
    if (closing_) break;
    spdlog::warn("[NATS] connection to {} lost: {}", current_url().authority(), mask_secrets(reason));
    lose_written_pings();
    transition(Input::transport_lost);
    auto next = co_await reconnect();
    if (!next) break;
    s = std::move(*next);
  }
  shutdown();
}

// Each round tries every server of the pool once, the lost one last, with no wait between them:
// losing one node of a cluster costs only the attempts at nodes that are down too. A round that
// finds none waits before the next, longer each time up to the cap, or less when the network
// comes back.
asio::awaitable<std::optional<Session>> Connection::reconnect() {
  int attempt = 0;
  for (int round = 1;; ++round) {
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
    for (auto const server : order) {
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
      emit(event(EventKind::client_error, std::move(shown)));
    }
    auto const delay = reconnect_delay(options_.timing, round, options_.random());
    if (options_.reconnect_wait)
      co_await (options_.reconnect_wait(delay) || network_or_stop());
    else
      co_await (sleep_for(delay) || network_or_stop());
    if (closing_) co_return std::nullopt;
  }
}

asio::awaitable<Result<void>> Connection::read_loop(Transport& transport, Parser& parser) {
  std::vector<char> buf(read_chunk);
  std::vector<ServerOp> ops;
  for (;;) {
    auto [ec, n] = co_await transport.read_some(asio::buffer(buf));
    if (ec) co_return fail("read failed: {}", ec.message());
    ops.clear();
    if (auto r = parser.feed({buf.data(), n}, ops); !r) co_return r.error();
    for (auto& op : ops)
      if (auto r = handle(op); !r) co_return r.error();
    // What we owe the server (PONGs above all) is written by the writer; a server that sends
    // without reading would otherwise grow that queue for as long as it likes. Reading again
    // only once it has drained leaves the rest in the socket, where TCP holds the sender back.
    bool backlog = false;
    {
      std::lock_guard lock(mutex_);
      backlog = out_.size() > high_water;
    }
    if (backlog) co_await wait_drained();
  }
}

asio::awaitable<Result<void>> Connection::write_loop(Transport& transport) {
  std::string batch;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      batch.swap(out_);
      written_pings_ += queued_pings_;
      queued_pings_ = 0;
    }
    if (batch.empty()) {
      if (closing_) co_return ok();
      co_await write_wake_.wait();
      continue;
    }
    if (auto ec = co_await transport.write(asio::buffer(batch)); ec)
      co_return fail("write failed: {}", ec.message());
    batch.clear();
    drained_.notify();
  }
}

asio::awaitable<Result<void>> Connection::ping_loop() {
  asio::steady_timer timer(strand_);
  for (;;) {
    timer.expires_after(options_.timing.ping_interval);
    co_await timer.async_wait(as_tuple_awaitable);
    std::lock_guard lock(mutex_);
    if (pings_out_ >= options_.timing.max_pings_out) co_return fail("stale connection");
    ++pings_out_;
    pongs_.push_back(nullptr);
    ++queued_pings_;
    append_locked("PING\r\n");
  }
}

asio::awaitable<void> Connection::stop_requested() {
  if (!closing_) co_await stop_.wait();
}

asio::awaitable<void> Connection::network_or_stop() {
  co_await (network_.wait() || stop_requested());
}

// A connection can outlive the network under it without a word: the socket of a laptop that
// moved to another network stays open until keep-alive PINGs go unanswered, minutes later.
asio::awaitable<Result<void>> Connection::probe_on_network_change() {
  for (;;) {
    co_await network_.wait();
    auto answered = co_await flush(options_.timing.network_probe_timeout);
    if (!answered && answered.error().message == "flush timed out")
      co_return fail("no answer to a PING after a network change");
  }
}

void Connection::network_changed() { network_.notify(); }

asio::awaitable<Result<void>> Connection::watch_close() {
  co_await stop_requested();
  // The writer ends by itself once the queue is empty; this bounds how long that may take.
  write_wake_.notify();
  co_await sleep_for(options_.timing.close_flush_timeout);
  co_return fail(closed_text);
}

Result<void> Connection::handle(ServerOp& op) {
  switch (op.kind) {
    case ServerOp::Kind::msg: route(op.sid, std::move(op.msg)); break;
    case ServerOp::Kind::ping: {
      std::lock_guard lock(mutex_);
      append_locked("PONG\r\n");
      break;
    }
    case ServerOp::Kind::pong: {
      std::shared_ptr<AsyncQueue<bool>> waiter;
      {
        std::lock_guard lock(mutex_);
        pings_out_ = 0;
        if (!pongs_.empty()) {
          waiter = std::move(pongs_.front());
          pongs_.pop_front();
          if (written_pings_ > 0) --written_pings_;
        }
      }
      if (waiter) waiter->push(true);
      break;
    }
    case ServerOp::Kind::ok: break;
    case ServerOp::Kind::err: {
      // Fatal errors are followed by the server hanging up, which the reader sees next. The
      // server quotes the refused subject, secret included, so the text is masked at once and
      // nothing downstream ever sees it whole.
      auto shown = mask_secrets(op.text);
      spdlog::warn("[NATS] server error: {}", shown);
      emit(event(EventKind::server_error, std::move(shown)));
      break;
    }
    case ServerOp::Kind::info: {
      auto info = parse_info(op.text);
      if (!info) return info.error();
      bool entered_lame_duck = false;
      bool secure = false;
      {
        std::lock_guard lock(mutex_);
        entered_lame_duck = info->lame_duck && !info_.lame_duck;
        info_ = *info;
        secure = secure_;
      }
      learn_servers(*info, secure);
      if (entered_lame_duck) emit(event(EventKind::lame_duck));
      break;
    }
  }
  return ok();
}

// Delivery happens outside the lock: a consumer on the reader's strand takes the message at once,
// inside this call, and may publish, subscribe or close. Only the reader delivers, so each
// subscription still gets its messages in the order they came.
void Connection::route(std::uint64_t sid, Message&& msg) {
  std::shared_ptr<MessageQueue> target;
  std::shared_ptr<AsyncQueue<Result<Message>>> reply_slot;
  bool was_dropping = false;
  {
    std::lock_guard lock(mutex_);
    auto it = subs_.find(sid);
    if (it == subs_.end()) return;  // unsubscribed while the message was on its way
    if (sid == inbox_sid_) {
      if (msg.subject.size() <= inbox_prefix_.size() + 1) return;
      auto const token = std::string_view(msg.subject).substr(inbox_prefix_.size() + 1);
      auto r = replies_.find(std::string(token));
      if (r == replies_.end()) return;  // the requester gave up, or its time ran out
      reply_slot = r->second.slot;
    } else {
      target = it->second.queue;
      was_dropping = it->second.dropping;
    }
  }
  if (reply_slot) {
    reply_slot->push_now(std::move(msg));
    return;
  }
  auto const pushed = target->push_now(std::move(msg));
  if (pushed == MessageQueue::Push::closed) return;
  // One report per episode: a consumer that takes one message now and then under a flood would
  // otherwise flip in and out of dropping at every message it takes.
  bool dropping = was_dropping;
  if (pushed == MessageQueue::Push::full)
    dropping = true;
  else if (was_dropping && target->at_most_half_full())
    dropping = false;
  if (dropping == was_dropping) return;
  {
    std::lock_guard lock(mutex_);
    auto it = subs_.find(sid);
    if (it == subs_.end() || it->second.queue != target) return;
    it->second.dropping = dropping;
  }
  if (dropping) {
    spdlog::warn("[NATS] subscription {} is not keeping up; messages dropped", sid);
    auto e = event(EventKind::slow_consumer);
    e.sid = sid;
    emit(std::move(e));
  }
}

// One timer for every request of the connection, instead of one timer and two child tasks per
// request: it is set only when the earliest deadline moves earlier, which a stream of requests
// with the same time limit never does.
asio::awaitable<void> Connection::expire_requests() {
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(strand_);
  for (;;) {
    std::vector<std::shared_ptr<AsyncQueue<Result<Message>>>> expired;
    auto next = Clock::time_point::max();
    {
      std::lock_guard lock(mutex_);
      if (closing_ || state_ == State::closed) co_return;
      auto const now = Clock::now();
      for (auto it = replies_.begin(); it != replies_.end();) {
        if (it->second.deadline <= now) {
          expired.push_back(std::move(it->second.slot));
          it = replies_.erase(it);
        } else {
          next = std::min(next, it->second.deadline);
          ++it;
        }
      }
      expiry_armed_ = next;
    }
    for (auto& slot : expired) slot->push(fail("timed out"));
    if (next == Clock::time_point::max()) {
      co_await expiry_wake_.wait();
      continue;
    }
    timer.expires_at(next);
    co_await (timer.async_wait(asio::use_awaitable) || expiry_wake_.wait());
  }
}

void Connection::append_locked(std::string_view bytes) {
  bool const was_empty = out_.empty();
  out_ += bytes;
  if (was_empty) write_wake_.notify();
}

Result<void> Connection::publish(std::string_view subject, std::string_view reply, Headers const* headers,
                                 std::string_view payload) {
  if (auto r = check_publish_subject(subject); !r) return r;
  if (!reply.empty())
    if (auto r = check_publish_subject(reply); !r) return fail("invalid reply subject");
  std::string header_block;
  if (headers && !headers->empty()) {
    for (auto const& [name, value] : headers->fields())
      if (auto r = check_header(name, value); !r) return r;
    header_block = encode_headers(*headers);
  }
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (closing_ || state_ == State::closed) return fail(closed_text);
    if (!header_block.empty() && !info_.headers) return fail("the server does not support headers");
    auto const size = header_block.size() + payload.size();
    if (size > info_.max_payload)
      return fail("maximum payload exceeded: {} bytes, the server accepts {}", size, info_.max_payload);
    if (state_ != State::connected && out_.size() + size > options_.reconnect_buffer_size)
      return fail("reconnection buffer full");
    was_empty = out_.empty();
    if (header_block.empty())
      append_pub(out_, subject, reply, payload);
    else
      append_hpub(out_, subject, reply, header_block, payload);
  }
  // A publisher on the connection's strand has its bytes handed to the socket before it goes on.
  if (was_empty) write_wake_.notify_now();
  return ok();
}

asio::awaitable<void> Connection::wait_drained() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (out_.size() <= high_water || state_ != State::connected || closing_) break;
    }
    co_await drained_.wait();
  }
  drained_.notify();  // let the next waiting publisher look as well
}

Result<Connection::Subscribed> Connection::subscribe(std::string_view subject, std::string_view queue_group) {
  if (auto r = check_subscribe_subject(subject); !r) return r.error();
  if (!queue_group.empty())
    if (auto r = check_queue_group(queue_group); !r) return r.error();
  auto queue = std::make_shared<MessageQueue>(options_.pending_messages_limit, options_.pending_bytes_limit,
                                              pending_weight);
  std::lock_guard lock(mutex_);
  if (closing_ || state_ == State::closed) return fail(closed_text);
  auto const sid = next_sid_++;
  subs_.emplace(sid, SubEntry{std::string(subject), std::string(queue_group), queue});
  // While reconnecting the handshake renews every subscription in the table.
  if (state_ == State::connected) {
    std::string line;
    append_sub(line, subject, queue_group, sid);
    append_locked(line);
  }
  return Subscribed{sid, std::move(queue)};
}

void Connection::unsubscribe(std::uint64_t sid) {
  std::shared_ptr<MessageQueue> queue;
  {
    std::lock_guard lock(mutex_);
    auto it = subs_.find(sid);
    if (it == subs_.end()) return;
    queue = std::move(it->second.queue);
    subs_.erase(it);
    if (state_ == State::connected && !closing_) {
      std::string line;
      append_unsub(line, sid);
      append_locked(line);
    }
  }
  if (queue) queue->close();
}

asio::awaitable<Result<Message>> Connection::request(std::string subject, std::string payload,
                                                     std::optional<Headers> headers, milliseconds timeout) {
  if (auto r = check_publish_subject(subject); !r) co_return r.error();
  auto slot = std::make_shared<AsyncQueue<Result<Message>>>(1);
  using Clock = std::chrono::steady_clock;
  auto const now = Clock::now();
  // A limit past the clock's range means none, rather than an overflow that expires at once.
  auto const deadline = timeout >= std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now)
                            ? Clock::time_point::max()
                            : now + timeout;
  std::string token;
  bool earliest = false;
  {
    std::lock_guard lock(mutex_);
    if (closing_ || state_ == State::closed) co_return fail(closed_text);
    if (inbox_sid_ == 0) {
      // One wildcard subscription serves the replies of every request.
      inbox_sid_ = next_sid_++;
      subs_.emplace(inbox_sid_, SubEntry{inbox_prefix_ + ".*", {}, nullptr});
      if (state_ == State::connected) {
        std::string line;
        append_sub(line, inbox_prefix_ + ".*", {}, inbox_sid_);
        append_locked(line);
      }
    }
    token = std::to_string(++next_token_);
    replies_.emplace(token, Pending{slot, deadline});
    earliest = deadline < expiry_armed_;
    if (earliest) expiry_armed_ = deadline;
  }
  if (earliest) expiry_wake_.notify();
  struct Forget {
    Connection* self;
    std::string const& token;
    ~Forget() {
      std::lock_guard lock(self->mutex_);
      self->replies_.erase(token);
    }
  } forget{this, token};

  if (auto r = publish(subject, inbox_prefix_ + "." + token, headers ? &*headers : nullptr, payload); !r)
    co_return r.error();
  // Aborting the task ends this wait with an exception, never as an expired limit.
  auto reply = co_await slot->pop();
  if (!reply) co_return fail(closed_text);
  if (!*reply) co_return reply->error();
  if ((*reply)->status == no_responders_status) co_return fail("no responders");
  co_return std::move(**reply);
}

asio::awaitable<Result<void>> Connection::flush(milliseconds timeout) {
  auto waiter = std::make_shared<AsyncQueue<bool>>(1);
  {
    std::lock_guard lock(mutex_);
    if (closing_ || state_ == State::closed) co_return fail(closed_text);
    pongs_.push_back(waiter);
    ++queued_pings_;
    append_locked("PING\r\n");
  }
  auto result = co_await (waiter->pop() || sleep_for(timeout));
  if (result.index() == 1) co_return fail("flush timed out");
  auto& answered = std::get<0>(result);
  if (!answered || !*answered) co_return fail("connection lost before the flush completed");
  co_return ok();
}

void Connection::lose_written_pings() {
  std::vector<std::shared_ptr<AsyncQueue<bool>>> lost;
  {
    std::lock_guard lock(mutex_);
    for (; written_pings_ > 0 && !pongs_.empty(); --written_pings_) {
      lost.push_back(std::move(pongs_.front()));
      pongs_.pop_front();
    }
    written_pings_ = 0;
    pings_out_ = 0;
  }
  for (auto& w : lost)
    if (w) w->push(false);
}

void Connection::close() {
  if (closing_.exchange(true)) return;
  stop_.notify();
  expiry_wake_.notify();
  write_wake_.notify();
  drained_.notify();
}

void Connection::shutdown() {
  transition(Input::close_requested);
  std::map<std::uint64_t, SubEntry> subs;
  std::unordered_map<std::string, Pending> replies;
  std::deque<std::shared_ptr<AsyncQueue<bool>>> pongs;
  {
    std::lock_guard lock(mutex_);
    subs.swap(subs_);
    replies.swap(replies_);
    pongs.swap(pongs_);
    out_.clear();
  }
  for (auto& [sid, e] : subs)
    if (e.queue) e.queue->close();
  for (auto& [token, pending] : replies) pending.slot->close();
  for (auto& w : pongs)
    if (w) w->push(false);
  events_->close();
  drained_.notify();
  expiry_wake_.notify();
  spdlog::debug("[NATS] connection to {} closed", current_url().authority());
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

State Connection::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

ServerInfo Connection::server_info() const {
  std::lock_guard lock(mutex_);
  return info_;
}

}  // namespace norvel::nats::detail
