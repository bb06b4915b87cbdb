/*
 * Forwards each client operation to the one Connection held in a shared ClientCore. Connecting
 * parses the server list, opens the connection and only then builds the core, so a failure at
 * either step returns its error and no handle. Operations that suspend keep their own reference to
 * the core, while the plain queries use it just for the call.
 */
#include "nats/client.hpp"

#include "nats/detail/client_core.hpp"
#include "nats/server_url.hpp"

namespace norvel::nats {
namespace {

namespace asio = boost::asio;

// Takes the core by value so that the coroutine frame keeps the connection alive during the wait.
// A message that was not queued returns its error without waiting.
asio::awaitable<Result<void>> settle(std::shared_ptr<detail::ClientCore> core, Result<void> queued) {
  if (!queued) co_return queued;
  co_await core->conn->wait_drained();
  co_return ok();
}

}  // namespace

asio::awaitable<Result<Client>> Client::connect(asio::any_io_executor ex, std::string_view url,
                                                Options options) {
  auto parsed = parse_server_list(url);
  if (!parsed) co_return parsed.error();
  auto conn = co_await detail::Connection::open(ex, std::move(*parsed), std::move(options));
  if (!conn) co_return conn.error();
  auto core = std::make_shared<detail::ClientCore>();
  core->conn = std::move(*conn);
  co_return Client(std::move(core));
}

detail::Connection& Client::conn() const { return *core_->conn; }

asio::awaitable<Result<void>> Client::publish(std::string_view subject, std::string_view payload) const {
  // This is not a coroutine: the message goes to the connection during the call, even if the
  // returned awaitable is never awaited.
  return settle(core_, conn().publish(subject, {}, nullptr, payload));
}

asio::awaitable<Result<void>> Client::publish(std::string_view subject, std::string_view payload,
                                              Headers const& headers) const {
  return settle(core_, conn().publish(subject, {}, &headers, payload));
}

Result<Subscription> Client::subscribe(std::string_view subject, std::string_view queue_group) const {
  auto s = conn().subscribe(subject, queue_group);
  if (!s) return s.error();
  return Subscription(core_, s->sid, std::string(subject), std::move(s->queue));
}

// The body starts only when awaited, so the Client must still exist at that moment; the copied
// core covers the time after it.
asio::awaitable<Result<Message>> Client::request(std::string subject, std::string payload,
                                                 std::optional<milliseconds> timeout) const {
  auto core = core_;  // the connection outlives a handle dropped while the request waits
  co_return co_await core->conn->request(std::move(subject), std::move(payload), std::nullopt,
                                         timeout.value_or(core->conn->options().timing.request_timeout));
}

asio::awaitable<Result<void>> Client::flush() const {
  auto core = core_;
  co_return co_await core->conn->flush(core->conn->options().timing.flush_timeout);
}

void Client::network_changed() const { conn().network_changed(); }

void Client::close() const { conn().close(); }

// Not the opposite of connected(): each tests for one state, so in any other state both are false.
bool Client::closed() const { return conn().state() == detail::State::closed; }

bool Client::connected() const { return conn().state() == detail::State::connected; }

ServerInfo Client::server_info() const { return conn().server_info(); }

std::size_t Client::max_payload() const { return conn().server_info().max_payload; }

std::vector<ServerUrl> Client::servers() const { return conn().servers(); }

asio::any_io_executor Client::executor() const { return conn().executor(); }

}  // namespace norvel::nats
