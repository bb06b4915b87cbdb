#include "shell/test_bridge/test_bridge.hpp"

#include "shell/detail/app_core.hpp"
#include "shell/headless/headless_backend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cstdlib>

#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace norvel::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Errors arrive as the first tuple element instead of an exception, so each loop below can end
// quietly on a closed connection.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// 16 MiB for one incoming WebSocket message; a larger one fails the read and ends the session.
constexpr std::size_t max_message = 16 * 1024 * 1024;

// The label is put unescaped into the WebSocket address inside the page script, so only characters
// that need no quoting pass. "main-2" is accepted; "Main", an empty label and one of 65 characters
// are not.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The value of one query parameter of a request target, or `fallback`.
std::string query_param(std::string_view target, std::string_view name, std::string fallback) {
  // The target must be in origin form, such as "/?label=a"; anything that does not parse gives the
  // fallback. Values come back percent-decoded, and the first of repeated parameters wins.
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return fallback;
  auto params = parsed->params();
  auto it = params.find(name);
  if (it == params.end()) return fallback;
  return std::string((*it).value);
}

std::string inject_script(std::string html, std::string const& script) {
  auto tag = "<script>" + script + "</script>";
  // Lowering ASCII letters keeps every byte offset, so a position found in the copy is valid in
  // html. For "<HEAD><title>" the tag closes at 5 and the script goes in at 6, ahead of the
  // scripts further down.
  auto lower = html;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto head = lower.find("<head");
  auto close = head == std::string::npos ? std::string::npos : lower.find('>', head);
  if (close == std::string::npos) return tag + html;
  html.insert(close + 1, tag);
  return html;
}

// Completion of a bridge coroutine: a failure is logged, never dropped.
auto log_failure(char const* what) {
  return [what](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (std::exception const& e) {
      spdlog::warn("[TestBridge] {} failed: {}", what, e.what());
    }
  };
}

}  // namespace

class WsSession;

// Member order matters. The acceptor and timer are built on io and must be destroyed before it;
// app must outlive io, because coroutines still suspended there release sessions whose destructor
// calls app.detach_page.
struct TestBridge::Impl {
  AppHandle app;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer stop_timer{io};
  std::uint16_t port = 0;
  // Set when questions are held open for the test to answer (headless programs only).
  HeadlessBackend* questions = nullptr;
  std::thread thread;
  std::mutex mu;
  std::list<std::weak_ptr<WsSession>> sessions;
  bool stopped = false;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  http::response<http::string_body> page_response(http::request<http::string_body> const& req);
  http::response<http::string_body> questions_response(http::request<http::string_body> const& req);
};

// One page connected over the WebSocket: an attachment of the host, with an ordered write queue.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(TestBridge::Impl& bridge, websocket::stream<beast::tcp_stream> ws, std::string label)
      : bridge_(bridge), ws_(std::move(ws)), label_(std::move(label)) {}
  // Covers a session dropped while run() is suspended; when run() finished normally, attachment_
  // is 0 already.
  ~WsSession() {
    if (attachment_) bridge_.app.detach_page(attachment_);
  }

  asio::awaitable<void> run(http::request<http::string_body> req) {
    ws_.read_message_max(max_message);
    auto [ec] = co_await ws_.async_accept(req, use_tuple);
    if (ec) co_return;
    // The application keeps this callback, so it holds the session weakly; a strong pointer would
    // keep the session alive until someone detached it.
    std::weak_ptr<WsSession> weak = shared_from_this();
    attachment_ = bridge_.app.attach_page(label_, [weak](std::string const& push) {
      if (auto self = weak.lock()) self->send(push);
    });
    for (;;) {
      beast::flat_buffer buffer;
      auto [rec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (rec) break;
      if (!ws_.got_text()) continue;
      deliver(beast::buffers_to_string(buffer.data()));
    }
    // Detached at once, since queued sends may hold the session a little longer; the exchange
    // keeps the destructor from detaching again.
    bridge_.app.detach_page(std::exchange(attachment_, 0));
  }

  // Thread-safe: queues one text frame.
  void send(std::string text) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->queue_.push_back(std::move(text));
      // Only the push that makes the size 1 starts drain(), because a stream allows one write at a
      // time. The front element stays queued during its write: if B arrives while A is being
      // written, the size becomes 2 and the running drain() takes B next.
      if (self->queue_.size() == 1) asio::co_spawn(self->ws_.get_executor(), self->drain(), log_failure("a page write"));
    });
  }

  // On the bridge's thread: writes what is queued (a reply to exit_app among it), then closes.
  void close_when_drained(std::function<void()> closed) {
    closed_ = std::move(closed);
    closing_ = true;
    // With a write in progress the queue is not empty, and drain() calls shut() at its end
    // instead.
    if (queue_.empty()) shut();
  }

 private:
  void deliver(std::string text) {
    platform::PageContext from{attachment_, label_, bridge_.origin() + "/", true, true};
    std::weak_ptr<WsSession> weak = shared_from_this();
    // The task carries copies of the handle, label and attachment, so the UI loop never reads the
    // session's fields. A reply for a page that has gone is dropped.
    auto app = bridge_.app;
    app.post_to_ui([app, from, text = std::move(text), weak]() mutable {
      app.handle_page_message(from, std::move(text), [weak](std::string reply) {
        if (auto self = weak.lock()) self->send(std::move(reply));
      });
    });
  }

  asio::awaitable<void> drain() {
    // Keeps the session alive across the writes; the send() handler that started this coroutine
    // has already let go of its own pointer.
    auto self = shared_from_this();
    while (!queue_.empty()) {
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(queue_.front()), use_tuple);
      // After a failed write the rest cannot be delivered, and clearing the queue ends the loop.
      if (ec) queue_.clear();
      else queue_.pop_front();
    }
    if (closing_) shut();
  }

  void shut() {
    beast::error_code ignored;
    // Closing the socket also fails the read pending in run(), which then detaches the page.
    ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().socket().close(ignored);
    // The exchange makes the callback run once. A send() after closing fails its write and reaches
    // shut() again, which would otherwise count the same page twice in stop().
    if (auto done = std::exchange(closed_, nullptr)) done();
  }

  TestBridge::Impl& bridge_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string label_;
  std::uint64_t attachment_ = 0;
  std::deque<std::string> queue_;
  bool closing_ = false;
  std::function<void()> closed_;
};

http::response<http::string_body> TestBridge::Impl::page_response(http::request<http::string_body> const& req) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.body() = "method not allowed";
    res.prepare_payload();
    return res;
  }
  std::string target(req.target());
  auto page = app.serve_page(target);
  if (!page) {
    res.result(http::status::not_found);
    res.body() = page.error().message;
    res.prepare_payload();
    return res;
  }
  auto body = std::move(page->body);
  auto mime = page->mime;
  if (mime == "text/html") {
    auto label = query_param(target, "__label", "main");
    // A bad label falls back to "main" here, while the upgrade request in serve() refuses it. With
    // "/?__label=settings" the page is told to connect to "/__bridge?label=settings".
    if (!valid_label(label)) label = "main";
    auto ws_url = "ws://" + host() + "/__bridge?label=" + label;
    body = inject_script(std::move(body), app.page_bootstrap_script(label, "ws", ws_url));
    mime += "; charset=utf-8";
  }
  res.result(http::status::ok);
  res.set(http::field::content_type, mime);
  res.body() = req.method() == http::verb::head ? std::string() : std::move(body);
  res.prepare_payload();
  return res;
}

// GET lists the open questions ([{title, message}], oldest first); POST with ?accept=1 or 0
// answers the oldest one, 409 when none is open.
http::response<http::string_body> TestBridge::Impl::questions_response(http::request<http::string_body> const& req) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  res.set(http::field::cache_control, "no-store");
  if (!questions) {
    res.result(http::status::not_found);
    res.body() = "questions are not held";
  } else if (req.method() == http::verb::get) {
    auto list = nlohmann::json::array();
    for (auto const& q : questions->open_questions()) list.push_back({{"title", q.title}, {"message", q.message}});
    res.set(http::field::content_type, "application/json");
    res.body() = list.dump();
  } else if (req.method() == http::verb::post) {
    // Only "1" accepts; a missing parameter or any other value answers with a refusal.
    bool const accept = query_param(req.target(), "accept", "0") == "1";
    if (!questions->answer_open_question(accept)) {
      res.result(http::status::conflict);
      res.body() = "no open question";
    }
  } else {
    res.result(http::status::method_not_allowed);
  }
  res.prepare_payload();
  return res;
}

asio::awaitable<void> TestBridge::Impl::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // Renewed for each request, so it limits the idle wait on a kept-alive connection as well as
    // the read and the write of the response.
    stream.expires_after(std::chrono::seconds(30));
    // A parser handles one message only, hence a new one each round. A body over 1 MiB ends the
    // connection without a response.
    http::request_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) co_return;
    auto req = parser.release();

    // A page from another site must not reach the bridge, not even through a rebound DNS name.
    if (req[http::field::host] != host()) {
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.body() = "forbidden host";
      res.prepare_payload();
      co_await http::async_write(stream, res, use_tuple);
      co_return;
    }
    // Without a query, find gives npos and the whole target is the path.
    auto path = std::string_view(req.target()).substr(0, req.target().find('?'));
    if (websocket::is_upgrade(req) && path == "/__bridge") {
      auto label = query_param(req.target(), "label", "main");
      // Browsers do not apply the same-origin rule to WebSockets but do send Origin, so the server
      // has to compare it. A request without the header is refused too.
      if (req[http::field::origin] != origin() || !valid_label(label)) {
        http::response<http::string_body> res{http::status::forbidden, req.version()};
        res.body() = "forbidden origin";
        res.prepare_payload();
        co_await http::async_write(stream, res, use_tuple);
        co_return;
      }
      // The 30 second limit set above would otherwise cut off an open page.
      stream.expires_never();
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      auto session = std::make_shared<WsSession>(*this, std::move(ws), label);
      {
        std::lock_guard lock(mu);
        sessions.push_back(session);
      }
      // This frame owns the session while it runs, as the list holds weak pointers; run() needs
      // the upgrade request already read here to complete the handshake.
      co_await session->run(std::move(req));
      co_return;
    }
    auto res = path == "/__questions" ? questions_response(req) : page_response(req);
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> TestBridge::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    // stop() closes the acceptor, which ends the loop here.
    if (ec) co_return;
    asio::co_spawn(io, serve(std::move(socket)), log_failure("a connection"));
  }
}

Result<std::unique_ptr<TestBridge>> TestBridge::start(AppHandle app) {
  auto impl = std::make_unique<Impl>();
  impl->app = std::move(app);
  beast::error_code ec;
  // Port 0 lets the system choose a free port, which is read back once the socket listens.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("test bridge cannot listen on 127.0.0.1: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  if (char const* hold = std::getenv("NORVEL_TEST_HOLD_QUESTIONS"); hold && std::string_view(hold) == "1") {
    // Any other backend gives null, and the question endpoint then answers 404.
    impl->questions = dynamic_cast<HeadlessBackend*>(impl->app.core().backend.get());
    if (impl->questions) impl->questions->hold_questions(true);
  }
  asio::co_spawn(impl->io, impl->accept_loop(), log_failure("the listener"));
  // The accept loop is spawned first, as run() returns at once when there is no work. The raw
  // pointer stays valid because the Impl stays on the heap when its owner moves.
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  spdlog::info("[TestBridge] listening on {}/", impl->origin());
  return std::unique_ptr<TestBridge>(new TestBridge(std::move(impl)));
}

TestBridge::TestBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestBridge::~TestBridge() { stop(); }

std::uint16_t TestBridge::port() const { return impl_->port; }

std::string TestBridge::origin() const { return impl_->origin(); }

// Must not be called on the bridge's own thread, which it joins.
void TestBridge::stop() {
  std::vector<std::shared_ptr<WsSession>> open;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (auto const& weak : impl_->sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  // Pages get what is already queued for them; a page that does not take it within the grace
  // time is cut off with the rest.
  asio::post(impl_->io, [impl = impl_.get(), open = std::move(open)] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->stop_timer.expires_after(std::chrono::milliseconds(500));
    // Upper bound for the drain; when the pages finish sooner, the last one stops io itself.
    impl->stop_timer.async_wait([impl](beast::error_code) { impl->io.stop(); });
    // Set to the full count before the loop, because a page with an empty queue finishes inside
    // its call: with two such pages it goes 2, 1, 0. Only the bridge's thread touches it.
    auto remaining = std::make_shared<std::size_t>(open.size());
    if (open.empty()) impl->io.stop();
    for (auto const& s : open) {
      s->close_when_drained([impl, remaining] {
        if (--*remaining == 0) impl->io.stop();
      });
    }
  });
  // Once joined, no handler runs any more and the Impl may be destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace norvel::shell
