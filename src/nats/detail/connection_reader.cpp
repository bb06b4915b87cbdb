// The reader: operations from the server, each handled as it comes, and messages routed to
// their subscriptions and requests. A message larger than the server's limit ends the connection
// before any of its bytes are held.
#include "nats/detail/connection.hpp"

#include "nats/detail/connection_parts.hpp"
#include "nats/detail/protocol.hpp"
#include "nats/log_mask.hpp"

#include <spdlog/spdlog.h>

namespace norvel::nats::detail {
namespace {

namespace asio = boost::asio;

}  // namespace

asio::awaitable<Result<void>> Connection::read_loop(Transport& transport, Parser& parser) {
  std::vector<char> buf(read_chunk);
  std::vector<ServerOp> ops;
  for (;;) {
    auto [ec, n] = co_await transport.read_some(asio::buffer(buf));
    if (ec) co_return fail("read failed: {}", ec.message());
    ops.clear();
    if (auto r = parser.feed({buf.data(), n}, ops); !r) co_return r.error();
    bool announced = false;
    for (auto& op : ops) {
      announced = announced || op.kind == ServerOp::Kind::info;
      if (auto r = handle(op); !r) co_return r.error();
    }
    if (announced) parser.set_max_message(read_limit(server_info()));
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
      emit(make_event(EventKind::server_error, std::move(shown)));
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
        // An update that leaves the limit out keeps the one announced before.
        if (!info->max_payload_announced) {
          info->max_payload = info_.max_payload;
          info->max_payload_announced = info_.max_payload_announced;
        }
        info_ = *info;
        secure = secure_;
      }
      learn_servers(*info, secure);
      if (entered_lame_duck) emit(make_event(EventKind::lame_duck));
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
    auto e = make_event(EventKind::slow_consumer);
    e.sid = sid;
    emit(std::move(e));
  }
}

}  // namespace norvel::nats::detail
