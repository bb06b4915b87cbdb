// A subscription: the stream of messages one subject delivers, awaited one at a time.
#pragma once

#include "nats/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace norvel::nats {

namespace detail {
struct ClientCore;
template <class T>
class AsyncQueue;
}  // namespace detail

// Move-only; unsubscribes when destroyed. Keeps its connection open while it exists.
class Subscription {
 public:
  Subscription(std::shared_ptr<detail::ClientCore> core, std::uint64_t sid, std::string subject,
               std::shared_ptr<detail::AsyncQueue<Message>> queue);
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(Subscription const&) = delete;
  Subscription& operator=(Subscription const&) = delete;
  ~Subscription();

  // The next message; none once the subscription has ended (unsubscribed, or the connection
  // closed for good). Aborting the waiting task loses no message.
  boost::asio::awaitable<std::optional<Message>> next();
  std::optional<Message> try_next();

  void unsubscribe();
  std::uint64_t sid() const { return sid_; }
  std::string const& subject() const { return subject_; }

 private:
  std::shared_ptr<detail::ClientCore> core_;
  std::uint64_t sid_ = 0;
  std::string subject_;
  std::shared_ptr<detail::AsyncQueue<Message>> queue_;
};

}  // namespace norvel::nats
