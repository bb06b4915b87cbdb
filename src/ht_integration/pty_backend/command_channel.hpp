// The session actor's mailbox: a bounded multi-sender queue, and one-shot reply channels.
#pragma once

#include "ht_integration/pty_backend/session_status.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

namespace norvel::terminal {

template <class T>
using ReplyChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// The answering side of a one-shot reply. Dropped unanswered, it closes the channel, so the
// requester learns that its message was discarded.
template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplyChannel<T>> ch) : ch_(std::move(ch)) {}
  ReplySender(ReplySender&& o) noexcept : ch_(std::move(o.ch_)) {}
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      close();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~ReplySender() { close(); }

  // A reply whose requester has gone away is dropped without notice.
  void send(T value) {
    if (!ch_) return;
    (void)ch_->try_send(boost::system::error_code{}, std::move(value));
    ch_.reset();
  }

 private:
  void close() {
    if (ch_) std::exchange(ch_, nullptr)->close();
  }
  std::shared_ptr<ReplyChannel<T>> ch_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyChannel<T>> ch) : ch_(std::move(ch)) {}

  // The value, or none when the channel closed unanswered.
  boost::asio::awaitable<std::optional<T>> receive() {
    std::tuple<boost::system::error_code, T> got =
        co_await ch_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (std::get<0>(got)) co_return std::nullopt;
    co_return std::move(std::get<1>(got));
  }

  // As receive(), and none when `limit` passes first. `timed_out` tells the two apart.
  boost::asio::awaitable<std::optional<T>> receive_within(runtime::Clock& clock,
                                                          runtime::Clock::Duration limit,
                                                          bool* timed_out = nullptr) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = co_await (ch_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                       clock.sleep_for(limit));
    if (timed_out) *timed_out = r.index() == 1;
    if (r.index() == 1) co_return std::nullopt;
    auto& got = std::get<0>(r);
    if (std::get<0>(got)) co_return std::nullopt;
    co_return std::move(std::get<1>(got));
  }

 private:
  std::shared_ptr<ReplyChannel<T>> ch_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply(boost::asio::any_io_executor ex) {
  auto ch = std::make_shared<ReplyChannel<T>>(std::move(ex), 1);
  return {ReplySender<T>(ch), ReplyReceiver<T>(ch)};
}

// Success, or the text of a failed console write.
struct WriteReply {
  std::optional<std::string> error;
};

struct WriteCommand {
  std::string data;
  ReplySender<WriteReply> reply;
};
struct SendKeyCommand {
  SpecialKey key;
  ReplySender<WriteReply> reply;
};
struct GetSnapshotCommand {
  ReplySender<StatusSnapshot> reply;
};
struct GetStatusCommand {
  ReplySender<SessionStatus> reply;
};
struct ShutdownCommand {};

using PtyCommand =
    std::variant<WriteCommand, SendKeyCommand, GetSnapshotCommand, GetStatusCommand, ShutdownCommand>;

inline constexpr std::size_t kCommandCapacity = 256;

// Rings when the session's shell is back at its own prompt, so that a run waiting for the
// command's end learns it at once rather than at its next poll.
class PromptBell {
 public:
  explicit PromptBell(boost::asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
  // From any thread. A ring nobody has waited for yet is kept; further ones add nothing but, when
  // they bring it, the session's state as the ring found it once its command had ended.
  void ring(std::optional<StatusSnapshot> ended = std::nullopt) {
    if (ended) {
      std::lock_guard lock(mutex_);
      ended_ = std::move(ended);
    }
    (void)ch_.try_send(boost::system::error_code{});
  }
  // What a ring said of the ended command, once: the waiter needs no round trip to the actor.
  std::optional<StatusSnapshot> take_ended() {
    std::lock_guard lock(mutex_);
    return std::exchange(ended_, std::nullopt);
  }
  // Until a ring (a kept one counts) or until `limit` passes.
  boost::asio::awaitable<void> wait_within(runtime::Clock& clock, runtime::Clock::Duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    (void)co_await (ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) || clock.sleep_for(limit));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
  std::mutex mutex_;
  std::optional<StatusSnapshot> ended_;
};

namespace detail {
struct CommandQueue;
}

// A sending side of a session's command channel; copies are further senders. The actor sees the
// channel as closed once every sender is gone.
class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<detail::CommandQueue> q);
  CommandSender(CommandSender const& o);
  CommandSender(CommandSender&& o) noexcept;
  CommandSender& operator=(CommandSender o) noexcept;
  ~CommandSender();

  explicit operator bool() const { return q_ != nullptr; }

  // Waits for room when the channel is full. False when the actor has ended; the message is
  // then dropped (and its reply channel closed).
  boost::asio::awaitable<bool> send(PtyCommand command) const;

 private:
  void release();
  std::shared_ptr<detail::CommandQueue> q_;
};

// The actor's receiving side. Dropping it ends the channel: pending and later messages are
// dropped and every send fails.
class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<detail::CommandQueue> q);
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) = delete;
  ~CommandReceiver();

  // A pending message, without waiting.
  std::optional<PtyCommand> try_receive();
  bool senders_gone() const;
  // Waits until a message may have arrived or the senders are gone (true), or until `deadline`
  // (false). A true answer can be spurious: check again with try_receive().
  boost::asio::awaitable<bool> wait_until(runtime::Clock& clock, runtime::Clock::SteadyTime deadline);

 private:
  std::shared_ptr<detail::CommandQueue> q_;
};

std::pair<CommandSender, CommandReceiver> make_command_channel(boost::asio::any_io_executor ex,
                                                               std::size_t capacity = kCommandCapacity);

}  // namespace norvel::terminal
