// The client: a cheap, cloneable handle on one self-healing connection to a server.
#pragma once

#include "common/result.hpp"
#include "nats/event.hpp"
#include "nats/message.hpp"
#include "nats/options.hpp"
#include "nats/server_url.hpp"
#include "nats/subscription.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::nats {

namespace detail {
class Connection;
struct ClientCore;
}  // namespace detail

// Every copy drives the same connection; the connection closes when the last copy and the last
// subscription made through it are gone, or at close(). Safe to use from any thread.
class Client {
 public:
  // One attempt at each server of `url` in turn (nats://, tls://, ws://, wss://; several
  // separated by commas), each bounded by the connect timeout, until one answers; afterwards the
  // client reconnects by itself through these servers and the ones they announce. Errors, of
  // the last server tried: "invalid server address: ...", "timed out", "authorization
  // violation", "TLS handshake failed: ...", "cannot connect ...".
  static boost::asio::awaitable<Result<Client>> connect(boost::asio::any_io_executor ex,
                                                        std::string_view url, Options options);

  Client clone() const { return *this; }

  // Completes when the message is queued for sending; waits only while much is still unsent.
  // The arguments are read before the first suspension.
  boost::asio::awaitable<Result<void>> publish(std::string_view subject, std::string_view payload) const;
  boost::asio::awaitable<Result<void>> publish(std::string_view subject, std::string_view payload,
                                               Headers const& headers) const;

  // Subscribes at once; while disconnected the subscription is made on reconnection.
  Result<Subscription> subscribe(std::string_view subject, std::string_view queue_group = {}) const;

  // A request answered on the shared inbox. Errors: "timed out", "no responders",
  // "connection closed". Without a timeout the request timeout of the options applies.
  boost::asio::awaitable<Result<Message>> request(std::string subject, std::string payload,
                                                  std::optional<milliseconds> timeout = std::nullopt) const;

  // Completes when the server has processed everything sent before it.
  boost::asio::awaitable<Result<void>> flush() const;

  // The network may have come back: a reconnection waiting between rounds goes on at once, and a
  // connection that looks up is probed with a PING and replaced when it stays silent.
  void network_changed() const;

  void close() const;
  bool closed() const;
  bool connected() const;
  ServerInfo server_info() const;
  // The largest message the server accepts (headers and payload), as it last announced.
  std::size_t max_payload() const;
  // The server pool, the one in use first.
  std::vector<ServerUrl> servers() const;
  boost::asio::any_io_executor executor() const;

 private:
  explicit Client(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
  detail::Connection& conn() const;

  std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace norvel::nats
