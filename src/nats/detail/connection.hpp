// One connection to a server: handshake, reader, writer, keep-alive, reconnection and routing.
// connection.cpp holds the state, subscriptions and requests; connection_handshake.cpp,
// connection_reader.cpp, connection_writer.cpp and connection_pool.cpp (the first connection and
// the reconnection's walk of the pool) one role each.
#pragma once

#include "common/result.hpp"
#include "nats/detail/async_queue.hpp"
#include "nats/detail/parser.hpp"
#include "nats/detail/server_pool.hpp"
#include "nats/detail/state.hpp"
#include "nats/detail/transport.hpp"
#include "nats/message.hpp"
#include "nats/options.hpp"
#include "nats/server_url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvel::nats::detail {

// A live transport and what the handshake left for the reader.
struct Session {
  std::size_t server = 0;  // the pool entry it reached
  std::unique_ptr<Transport> transport;
  Parser parser;
  std::vector<ServerOp> early;     // operations that arrived together with the handshake's PONG
  bool owes_pong = false;          // the server PINGed during the handshake
  std::optional<std::string> early_error;  // the protocol broke in what followed the PONG
  ServerInfo info;
  std::set<std::uint64_t> subscribed;  // subscriptions the handshake renewed
};

// Shared by every client handle and subscription of one connection, and by its own tasks, which
// keep it alive until they have ended after close().
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using MessageQueue = AsyncQueue<Message>;

  Connection(boost::asio::any_io_executor ex, std::vector<ServerUrl> servers, Options options,
             std::shared_ptr<boost::asio::ssl::context> tls);

  // The first connection: one attempt at each server in turn from the first server of the
  // options, each bounded by the connect timeout, until one answers.
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> open(
      boost::asio::any_io_executor ex, std::vector<ServerUrl> servers, Options options);

  // Queues a publication; fails on a bad subject or header, an oversized payload, a closed
  // connection or a full reconnection buffer.
  Result<void> publish(std::string_view subject, std::string_view reply, Headers const* headers,
                       std::string_view payload);
  // Returns once the queue of unsent bytes is short enough again, so fast publishers wait for
  // the socket instead of filling memory.
  boost::asio::awaitable<void> wait_drained();

  struct Subscribed {
    std::uint64_t sid = 0;
    std::shared_ptr<MessageQueue> queue;
  };
  Result<Subscribed> subscribe(std::string_view subject, std::string_view queue_group);
  void unsubscribe(std::uint64_t sid);

  boost::asio::awaitable<Result<Message>> request(std::string subject, std::string payload,
                                                  std::optional<Headers> headers,
                                                  milliseconds timeout);
  boost::asio::awaitable<Result<void>> flush(milliseconds timeout);

  // The network may have come back: a reconnection waiting for its next round starts it now, and
  // a connection that looks up proves it with a PING answered within the probe timeout.
  void network_changed();

  // Starts closing: what is queued gets a short time to leave, then every subscription ends and
  // the closed event is reported. Does not wait.
  void close();

  State state() const;
  ServerInfo server_info() const;
  // The pool as it stands, the server in use first.
  std::vector<ServerUrl> servers() const;
  boost::asio::any_io_executor executor() const { return ex_; }
  Options const& options() const { return options_; }

 private:
  struct SubEntry {
    std::string subject;
    std::string queue_group;
    std::shared_ptr<MessageQueue> queue;  // none for the shared reply inbox
    bool dropping = false;                // messages are being dropped for a full queue
  };

  boost::asio::awaitable<Result<Session>> handshake(ServerUrl url, bool resubscribe);
  boost::asio::awaitable<Result<Session>> attempt_handshake(std::size_t server, bool resubscribe);
  boost::asio::awaitable<void> run(Session session);
  // `dropped_soon`: the server ended the lost connection soon after its handshake, so it is tried
  // again only after a wait.
  boost::asio::awaitable<std::optional<Session>> reconnect(bool dropped_soon);
  boost::asio::awaitable<Result<void>> read_loop(Transport& transport, Parser& parser);
  boost::asio::awaitable<Result<void>> write_loop(Transport& transport);
  boost::asio::awaitable<Result<void>> ping_loop();
  boost::asio::awaitable<Result<void>> watch_close();
  boost::asio::awaitable<Result<void>> probe_on_network_change();
  boost::asio::awaitable<void> network_or_stop();
  boost::asio::awaitable<void> expire_requests();
  boost::asio::awaitable<void> stop_requested();
  void start_events();

  Result<void> handle(ServerOp& op);
  // The largest message the reader accepts from a server that announced `info`.
  std::size_t read_limit(ServerInfo const& info) const;
  void route(std::uint64_t sid, Message&& msg);
  // The one place where the state changes; reports the matching event.
  void transition(Input input, Session* session = nullptr);
  void append_locked(std::string_view bytes);
  void lose_written_pings();
  void shutdown();
  void emit(Event event);
  // Takes the servers the current one announced into the pool.
  void learn_servers(ServerInfo const& info, bool secure);
  ServerUrl current_url() const;

  boost::asio::any_io_executor ex_;
  boost::asio::any_io_executor strand_;  // every task of the connection runs on it
  Options options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::string inbox_prefix_;
  std::shared_ptr<AsyncQueue<Event>> events_;

  mutable std::mutex mutex_;
  State state_ = State::connecting;
  ServerInfo info_;
  ServerPool pool_;
  bool secure_ = false;  // the current server was reached over TLS
  bool refusal_logged_ = false;  // a refused announcement was logged as a warning on this connection
  std::string out_;  // bytes waiting for the writer
  // One entry per PING sent or queued, in order; empty entries are keep-alive PINGs.
  std::deque<std::shared_ptr<AsyncQueue<bool>>> pongs_;
  std::size_t queued_pings_ = 0;   // PINGs still in out_
  std::size_t written_pings_ = 0;  // PINGs on the wire, awaiting their PONG
  int pings_out_ = 0;
  std::uint64_t next_sid_ = 1;
  std::map<std::uint64_t, SubEntry> subs_;
  std::uint64_t inbox_sid_ = 0;
  std::uint64_t next_token_ = 0;
  // A request's slot gets its reply, or "timed out" from expire_requests at its deadline.
  struct Pending {
    std::shared_ptr<AsyncQueue<Result<Message>>> slot;
    std::chrono::steady_clock::time_point deadline;
  };
  std::unordered_map<std::string, Pending> replies_;
  // The deadline expire_requests waits for; a request due earlier wakes it through expiry_wake_.
  std::chrono::steady_clock::time_point expiry_armed_ = std::chrono::steady_clock::time_point::max();

  // Rounds that found no server, and connections that ended soon after their handshake, since
  // the last connection that lasted; the next wait grows with it. The reconnection's alone.
  int failed_rounds_ = 0;
  // Rounds in a row in which every server refused the token; while there are any, the waits are
  // the refused ones. The reconnection's alone.
  int refused_rounds_ = 0;

  std::atomic<bool> closing_{false};
  Notify write_wake_;
  Notify drained_;
  Notify stop_;
  Notify expiry_wake_;
  Notify network_;
};

}  // namespace norvel::nats::detail
