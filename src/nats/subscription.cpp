/*
 * Passes on messages from a shared queue and ends the subscription on request, on destruction or
 * when another is moved in. A null core_ means there is nothing left to unsubscribe, which is also
 * the state a move leaves behind.
 */
#include "nats/subscription.hpp"

#include "nats/detail/client_core.hpp"

namespace norvel::nats {

Subscription::Subscription(std::shared_ptr<detail::ClientCore> core, std::uint64_t sid, std::string subject,
                           std::shared_ptr<detail::AsyncQueue<Message>> queue)
    : core_(std::move(core)), sid_(sid), subject_(std::move(subject)), queue_(std::move(queue)) {}

Subscription::Subscription(Subscription&& other) noexcept
    : core_(std::move(other.core_)),
      sid_(other.sid_),
      subject_(std::move(other.subject_)),
      queue_(std::move(other.queue_)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The old subscription must end while sid_ and core_ still name it.
    unsubscribe();
    core_ = std::move(other.core_);
    sid_ = other.sid_;
    subject_ = std::move(other.subject_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

Subscription::~Subscription() { unsubscribe(); }

boost::asio::awaitable<std::optional<Message>> Subscription::next() {
  // The local copy keeps the queue alive while the coroutine waits, even if this object is moved
  // or destroyed meanwhile.
  auto queue = queue_;
  if (!queue) co_return std::nullopt;
  co_return co_await queue->pop();
}

std::optional<Message> Subscription::try_next() {
  if (!queue_) return std::nullopt;
  return queue_->try_pop();
}

void Subscription::unsubscribe() {
  if (core_) core_->conn->unsubscribe(sid_);
  if (queue_) queue_->close();
  // Released last, as the connection is reached through it; a repeated call then skips the
  // connection.
  core_.reset();
}

}  // namespace norvel::nats
