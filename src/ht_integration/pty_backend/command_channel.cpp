/*
 * Passes commands from counted senders to a receiver through a bounded queue behind a mutex. The
 * queue, the sender count and the closed flag hold the real state; the two signal channels only
 * tell a coroutine to look at it again, so a failed try_send is ignored. A sender waits while the
 * queue is full, and the receiver takes commands without waiting, sleeping in between until a wake
 * or a deadline.
 */
#include "ht_integration/pty_backend/command_channel.hpp"

#include <vector>

namespace norvel::terminal {

namespace detail {

using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct CommandQueue {
  CommandQueue(boost::asio::any_io_executor ex, std::size_t cap)
      : capacity(cap), wake(ex, 1), room(ex, 1) {}

  std::mutex mutex;
  std::deque<PtyCommand> queue;  // guarded by mutex
  std::size_t senders = 0;       // guarded by mutex
  bool closed = false;           // guarded by mutex
  std::size_t const capacity;
  Signal wake;  // tells the actor something changed; one token is enough
  Signal room;  // tells a waiting sender that a slot was freed; closed when the actor ends
};

}  // namespace detail

CommandSender::CommandSender(std::shared_ptr<detail::CommandQueue> q) : q_(std::move(q)) {
  std::lock_guard lock(q_->mutex);
  ++q_->senders;
}

CommandSender::CommandSender(CommandSender const& o) : q_(o.q_) {
  if (q_) {
    std::lock_guard lock(q_->mutex);
    ++q_->senders;
  }
}

// The count stays as it is: the emptied `o` returns early from release().
CommandSender::CommandSender(CommandSender&& o) noexcept : q_(std::move(o.q_)) {}

// `o` is taken by value, so a copy is counted before release() lowers the count, and assigning a
// sender to itself cannot bring it to zero.
CommandSender& CommandSender::operator=(CommandSender o) noexcept {
  release();
  q_ = std::move(o.q_);
  return *this;
}

CommandSender::~CommandSender() { release(); }

void CommandSender::release() {
  if (!q_) return;
  bool last;
  {
    std::lock_guard lock(q_->mutex);
    last = --q_->senders == 0;
  }
  // Lets a sleeping actor notice senders_gone() before its deadline.
  if (last) (void)q_->wake.try_send(boost::system::error_code{});
  q_.reset();
}

boost::asio::awaitable<bool> CommandSender::send(PtyCommand command) const {
  if (!q_) co_return false;
  // A signal from `room` promises no slot, since another sender may fill it first, so both tests
  // run again after each wait.
  for (;;) {
    {
      std::unique_lock lock(q_->mutex);
      if (q_->closed) {
        lock.unlock();
        co_return false;  // `command` and its reply channel are dropped here
      }
      if (q_->queue.size() < q_->capacity) {
        q_->queue.push_back(std::move(command));
        lock.unlock();
        (void)q_->wake.try_send(boost::system::error_code{});
        co_return true;
      }
    }
    (void)co_await q_->room.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

CommandReceiver::CommandReceiver(std::shared_ptr<detail::CommandQueue> q) : q_(std::move(q)) {}

CommandReceiver::~CommandReceiver() {
  if (!q_) return;
  std::deque<PtyCommand> dropped;
  {
    std::lock_guard lock(q_->mutex);
    // Set before `room` is closed, so that a sender woken by the close sees it and returns false.
    q_->closed = true;
    dropped.swap(q_->queue);
  }
  // Destroys the commands outside the lock.
  dropped.clear();
  q_->room.close();
}

std::optional<PtyCommand> CommandReceiver::try_receive() {
  std::optional<PtyCommand> out;
  {
    std::lock_guard lock(q_->mutex);
    if (q_->queue.empty()) return std::nullopt;
    out.emplace(std::move(q_->queue.front()));
    q_->queue.pop_front();
  }
  (void)q_->room.try_send(boost::system::error_code{});
  return out;
}

bool CommandReceiver::senders_gone() const {
  std::lock_guard lock(q_->mutex);
  return q_->senders == 0;
}

// True means a wake token came, false that the deadline passed first. Two sends may leave one
// token, and a token may outlast the commands it announced, so true can meet an empty queue.
boost::asio::awaitable<bool> CommandReceiver::wait_until(runtime::Clock& clock,
                                                         runtime::Clock::SteadyTime deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (q_->wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                     clock.sleep_until(deadline));
  co_return r.index() == 0;
}

std::pair<CommandSender, CommandReceiver> make_command_channel(boost::asio::any_io_executor ex,
                                                               std::size_t capacity) {
  auto q = std::make_shared<detail::CommandQueue>(std::move(ex), capacity);
  return {CommandSender(q), CommandReceiver(q)};
}

}  // namespace norvel::terminal
