#include "nats/detail/connection.hpp"

#include "nats/detail/connection_parts.hpp"
#include "nats/detail/nuid.hpp"
#include "nats/detail/protocol.hpp"
#include "nats/subject.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <limits>
#include <random>

namespace norvel::nats::detail {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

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

// A server can send -ERR and INFO as fast as it likes: the notices they raise wait for the
// handler up to this many, beyond which they are dropped. Changes of state always get through.
constexpr std::size_t max_pending_notices = 256;

std::size_t notice_weight(Event const& e) {
  switch (e.kind) {
    case EventKind::connected:
    case EventKind::disconnected:
    case EventKind::closed: return 0;
    default: return 1;
  }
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
      events_(std::make_shared<AsyncQueue<Event>>(std::numeric_limits<std::size_t>::max(), max_pending_notices,
                                                  notice_weight)),
      pool_(std::move(servers), options_.max_discovered_servers) {
  if (!options_.random) options_.random = default_random;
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
    auto e = make_event(EventKind::connected);
    e.reconnected = again;
    emit(std::move(e));
  } else if (to == State::reconnecting) {
    emit(make_event(EventKind::disconnected));
  } else if (to == State::closed) {
    emit(make_event(EventKind::closed));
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

State Connection::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

ServerInfo Connection::server_info() const {
  std::lock_guard lock(mutex_);
  return info_;
}

}  // namespace norvel::nats::detail
