// The writer: publications, subscriptions and PINGs queue their bytes; one task hands them to
// the transport, and keep-alive PINGs prove the server is still there.
#include "nats/detail/connection.hpp"

#include "nats/detail/connection_parts.hpp"
#include "nats/detail/protocol.hpp"
#include "nats/subject.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace norvel::nats::detail {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
// Yields the error code as a value instead of throwing, so ping_loop can end with ok when its
// timer is cancelled.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<Result<void>> Connection::write_loop(Transport& transport) {
  std::string batch;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      batch.swap(out_);
      // These PINGs count as written once the batch is taken, even if the write then fails, so
      // that lose_written_pings releases their waiters.
      written_pings_ += queued_pings_;
      queued_pings_ = 0;
    }
    if (batch.empty()) {
      // Tested only when nothing is queued, so bytes already in out_ are written before the loop
      // ends.
      if (closing_) co_return ok();
      co_await write_wake_.wait();
      continue;
    }
    if (auto ec = co_await transport.write(asio::buffer(batch)); ec)
      co_return fail("write failed: {}", ec.message());
    // The next swap hands this string to out_, so it must be empty or sent bytes would be queued
    // again.
    batch.clear();
    drained_.notify();
  }
}

asio::awaitable<Result<void>> Connection::ping_loop() {
  asio::steady_timer timer(strand_);
  for (;;) {
    timer.expires_after(options_.timing.ping_interval);
    // Cancelled: the connection is ending, and a PING queued now would go out on the next one.
    if (auto [ec] = co_await timer.async_wait(as_tuple_awaitable); ec) co_return ok();
    std::lock_guard lock(mutex_);
    // handle zeroes the count at each PONG. With a limit of 2 and no answers, two ticks send PINGs
    // and the third ends the connection.
    if (pings_out_ >= options_.timing.max_pings_out) co_return fail("stale connection");
    ++pings_out_;
    // The null entry holds this PING's place: PONGs are matched to entries in order, so without it
    // this answer would complete a later flush.
    pongs_.push_back(nullptr);
    ++queued_pings_;
    append_locked("PING\r\n");
  }
}

// The caller holds mutex_. Only the step from empty to non-empty wakes the writer, which takes all
// of out_ at once.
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
    // Headers count too: 100 header bytes and 950 of payload make 1050, over a limit of 1024.
    if (size > info_.max_payload)
      return fail("maximum payload exceeded: {} bytes, the server accepts {}", size, info_.max_payload);
    if (state_ != State::connected && out_.size() + size > options_.reconnect_buffer_size)
      return fail("reconnection buffer full");
    // Read before appending, but acted on after unlocking: notify_now may run the writer at once,
    // and the writer locks mutex_.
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

// The PING queues behind all bytes already in out_, so its PONG shows that the server has read
// them.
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
  // The entry stays in pongs_ after a timeout, so a late PONG still uses up its own place.
  if (result.index() == 1) co_return fail("flush timed out");
  auto& answered = std::get<0>(result);
  if (!answered || !*answered) co_return fail("connection lost before the flush completed");
  co_return ok();
}

// Written PINGs sit at the front of pongs_. With three entries and two written, the first two
// fail; the third stays, its PING still being in out_.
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

}  // namespace norvel::nats::detail
