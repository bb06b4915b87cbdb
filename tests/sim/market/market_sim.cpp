/*
 * Answers HTTP requests on a loopback port with replies set per method and target, whose delays,
 * piece size and framing can be chosen. One thread runs the io_context; the accept loop spawns a
 * serve coroutine per connection, which reads one request, records it, copies the matching reply
 * and writes head and body by hand so that they can be paced and split. Routes and recorded
 * requests are shared with the test's thread under the mutex. parse_form stands apart from the
 * server and splits a multipart body into its parts.
 */
#include "sim/market/market_sim.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace norvel::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct MarketSim::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  // Keyed by method, a space and the whole target with its query, such as "GET /items?page=2".
  std::map<std::string, Reply> routes;
  std::vector<Request> seen;

  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> accept_loop();
};

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Suspends only the calling coroutine, so other connections go on being served by the one thread
// meanwhile. Zero or a negative time returns at once.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> MarketSim::Impl::serve(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // Beast limits a request body to 1 MiB by default and fails the read beyond that; the parser is
  // used here because it lets the limit be raised.
  parser.body_limit(64 * 1024 * 1024);
  auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto const& message = parser.get();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  // Lower-cased names make lookups independent of the client's spelling; a repeated header keeps
  // its last value.
  for (auto const& field : message) request.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  request.body = message.body();

  Reply reply;
  reply.status = 404;
  reply.body = "";
  {
    // Recording and lookup share one lock, so a test woken by this request can change the route
    // only for later ones. The lock ends before the pauses, which keeps set() and requests()
    // usable during a slow reply.
    std::lock_guard lock(mutex);
    seen.push_back(request);
    arrived.notify_all();
    if (auto it = routes.find(request.method + " " + request.target); it != routes.end()) reply = it->second;
  }

  co_await pause(reply.head_delay);
  auto const reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nConnection: close\r\n", reply.status,
                                 std::string_view(reason.data(), reason.size()), reply.content_type);
  head += reply.announce_length ? fmt::format("Content-Length: {}\r\n", reply.body.size())
                                : std::string("Transfer-Encoding: chunked\r\n");
  head += "\r\n";
  auto [head_ec, head_n] = co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  if (head_ec) co_return;
  co_await pause(reply.body_delay);

  // A piece size of 0 sends the body whole; with 4, a body of 10 bytes goes out as 4, 4 and 2. The
  // step is at least 1, so the loop advances.
  std::size_t const step = reply.piece_size > 0 ? reply.piece_size : std::max<std::size_t>(reply.body.size(), 1);
  for (std::size_t at = 0; at < reply.body.size(); at += step) {
    std::string piece = reply.body.substr(at, step);
    // Without an announced length each piece is a chunk of its own: "abcd" goes out as
    // "4\r\nabcd\r\n".
    if (!reply.announce_length) piece = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    auto [w_ec, w_n] = co_await asio::async_write(socket, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    if (w_ec) co_return;
  }
  if (!reply.announce_length) {
    // The empty chunk marks the end of the body; without it the client would take the reply as cut
    // short.
    auto [w_ec, w_n] = co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")),
                                                  asio::as_tuple(asio::use_awaitable));
    (void)w_ec;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> MarketSim::Impl::accept_loop() {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

MarketSim::MarketSim() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint const endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Spawned ahead of the thread so that run() finds work and does not return straight away.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

MarketSim::~MarketSim() {
  // Replies still waiting in a pause are abandoned, so the join does not wait out their delays.
  impl_->io.stop();
  impl_->thread.join();
}

std::string MarketSim::base_url() const {
  return fmt::format("http://127.0.0.1:{}", impl_->acceptor.local_endpoint().port());
}

void MarketSim::set(std::string const& method, std::string const& target, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[method + " " + target] = std::move(reply);
}

std::vector<MarketSim::Request> MarketSim::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

bool MarketSim::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->seen.size() >= count; });
}

// Walks the body from delimiter to delimiter: for "boundary=XY" that is "--XY", and "--XY--" ends
// the walk. Everything after "boundary=" is taken as it stands, so the boundary must be unquoted
// and the last parameter. Without a boundary the result is empty; a part with no blank line or no
// following delimiter ends the walk and keeps the parts found before it.
std::vector<MarketSim::FormPart> MarketSim::parse_form(std::string const& content_type, std::string const& body) {
  std::vector<FormPart> parts;
  auto const at = content_type.find("boundary=");
  if (at == std::string::npos) return parts;
  std::string const delimiter = "--" + content_type.substr(at + 9);
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF after the delimiter
    auto const head_end = body.find("\r\n\r\n", pos);
    // The line break before a delimiter belongs to the delimiter, not to the content. If no blank
    // line was found, this search starts at npos and fails too.
    auto const next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    FormPart part;
    std::string const head = body.substr(pos, head_end - pos);
    auto value_of = [&head](std::string const& key) {
      auto const k = head.find(key + "=\"");
      if (k == std::string::npos) return std::string();
      // Skips the key, the equals sign and the opening quote; a missing key gives an empty string.
      auto const start = k + key.size() + 2;
      return head.substr(start, head.find('"', start) - start);
    };
    part.name = value_of("name");
    part.file_name = value_of("filename");
    // Lower-casing keeps the length, so the position found in the copy also holds in `head`; 14 is
    // the length of "content-type: ". As the last header line it has no line break left in `head`,
    // and the rest is taken.
    if (auto const ct = lower(head).find("content-type: "); ct != std::string::npos) {
      part.content_type = head.substr(ct + 14, head.find("\r\n", ct) == std::string::npos
                                                   ? std::string::npos
                                                   : head.find("\r\n", ct) - ct - 14);
    }
    // The 4 skips the blank line's two line breaks: with head_end 50 and next 60, the content is
    // the 6 bytes from 54 on.
    part.content = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Steps over the line break so that `pos` stands on the delimiter, as the top of the loop
    // expects.
    pos = next + 2;
  }
  return parts;
}

}  // namespace norvel::test
