#include "downloader/downloader.hpp"

#include "common/config.hpp"
#include "common/http_body.hpp"
#include "common/url.hpp"
#include "common/user_manager.hpp"
#include "downloader/detail/curl_transfer.hpp"
#include "downloader/handoff_queue.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace norvel::downloader {
namespace {

using detail::TransferEvent;
using EventQueue = HandoffQueue<TransferEvent>;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::chrono::seconds kTransferBackstop{5};

// The transfer's next event, unless nothing comes within the idle limit, the whole transfer has
// run out of its total time, or a window of the rate rule ends with too few bytes, all on the
// same clock: a body that trickles in keeps the idle limit at bay but not the other two.
class IdleWatch {
 public:
  IdleWatch(EventQueue::Receiver& events, runtime::Clock& clock, DownloadLimits const& limits)
      : events_(events),
        clock_(clock),
        limit_(limits.idle_limit),
        total_limit_(limits.total_limit),
        total_deadline_(clock.steady_now() + limits.total_limit),
        min_bytes_(limits.min_bytes_per_window),
        rate_window_(limits.rate_window),
        last_event_(clock.steady_now()),
        window_start_(last_event_) {}

  struct Idle {};
  using Next = std::variant<std::optional<TransferEvent>, Idle>;

  boost::asio::awaitable<Next> next() {
    for (;;) {
      auto const now = clock_.steady_now();
      if (in_body_ && now >= window_start_ + rate_window_) {
        if (window_bytes_ < min_bytes_) {
          why_ = Why::slow;
          co_return Idle{};
        }
        window_start_ = now;
        window_bytes_ = 0;
      }
      why_ = Why::idle;
      auto deadline = last_event_ + limit_;
      if (total_deadline_ <= deadline) {
        deadline = total_deadline_;
        why_ = Why::overtime;
      }
      bool const window_first = in_body_ && window_start_ + rate_window_ < deadline;
      if (window_first) deadline = window_start_ + rate_window_;
      // The wait takes nothing from the queue: an event that comes as the clock wins is still
      // there to be taken, where a receive that lost the race would have dropped it, and it is
      // taken before the clock's side is judged.
      std::optional<std::optional<TransferEvent>> got = events_.try_receive();
      while (!got) {
        auto const woke = co_await (events_.wait_for_more() || clock_.sleep_until(deadline));
        got = events_.try_receive();
        if (woke.index() == 1) break;
      }
      if (!got) {
        if (window_first) continue;  // the window is judged at the top
        co_return Idle{};
      }
      std::optional<TransferEvent> event = std::move(*got);
      last_event_ = clock_.steady_now();
      // The rate is the body's: connecting, redirects and the head are the idle limit's.
      if (event && event->kind == TransferEvent::Kind::head && min_bytes_ > 0) {
        in_body_ = true;
        window_start_ = last_event_;
        window_bytes_ = 0;
      }
      if (event && event->kind == TransferEvent::Kind::data) window_bytes_ += event->bytes.size();
      co_return event;
    }
  }

  // Why the last wait ended without an event.
  std::string idle_text() const {
    auto const seconds = [](std::chrono::milliseconds d) {
      return std::chrono::duration_cast<std::chrono::duration<double>>(d).count();
    };
    switch (why_) {
      case Why::overtime:
        return fmt::format("{} 秒内未完成", seconds(total_limit_));
      case Why::slow:
        return fmt::format("{} 秒内只收到 {} 字节，少于 {} 字节", seconds(rate_window_), window_bytes_, min_bytes_);
      case Why::idle:
        break;
    }
    return fmt::format("{} 秒内未收到任何数据", seconds(limit_));
  }

 private:
  enum class Why { idle, overtime, slow };

  EventQueue::Receiver& events_;
  runtime::Clock& clock_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds total_limit_;
  runtime::Clock::SteadyTime total_deadline_;
  uint64_t min_bytes_;
  std::chrono::milliseconds rate_window_;
  runtime::Clock::SteadyTime last_event_;
  runtime::Clock::SteadyTime window_start_;
  uint64_t window_bytes_ = 0;
  bool in_body_ = false;  // the rate rule holds from the head on, and only when it is set
  Why why_ = Why::idle;
};

// The response body as the shared chunk reader expects it.
class TransferBody {
 public:
  explicit TransferBody(IdleWatch& watch) : watch_(watch) {}

  boost::asio::awaitable<Result<std::optional<common::BodyFrame>>> next_frame() {
    IdleWatch::Next next = co_await watch_.next();
    if (std::holds_alternative<IdleWatch::Idle>(next)) co_return fail(watch_.idle_text());
    std::optional<TransferEvent> event = std::get<0>(std::move(next));
    if (!event) co_return fail("the transfer ended before the body was complete");
    switch (event->kind) {
      case TransferEvent::Kind::data:
        co_return std::optional<common::BodyFrame>(common::BodyFrame{std::move(event->bytes)});
      case TransferEvent::Kind::end:
        co_return std::optional<common::BodyFrame>();
      case TransferEvent::Kind::stream_error:
      case TransferEvent::Kind::request_error:
        co_return fail(std::move(event->bytes));
      case TransferEvent::Kind::head:
        break;
    }
    co_return fail("a second response head arrived");
  }

 private:
  IdleWatch& watch_;
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(Origin const&) const = default;
};

std::optional<Origin> origin_of(std::string_view text) {
  auto parsed = common::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Origin o{lower(parsed->scheme()), lower(parsed->encoded_host()), std::string(parsed->port())};
  if (o.port.empty()) {
    if (o.scheme == "http") o.port = "80";
    if (o.scheme == "https") o.port = "443";
  }
  return o;
}

// The token is the user's credential for the platform; other hosts never see it.
boost::asio::awaitable<std::optional<std::string>> authorization_for(std::string const& url) {
  auto const config = common::load_app_config();
  if (!config.api_base_url || !same_origin(url, *config.api_base_url)) {
    spdlog::debug("[Downloader] 目标不属于平台地址，不附加 Authorization header: {}", loggable_url(url));
    co_return std::nullopt;
  }
  std::optional<std::string> token = co_await common::get_current_token();
  if (!token) co_return std::nullopt;
  spdlog::info("[Downloader] 附加 Authorization header");
  co_return "Bearer " + *token;
}

}  // namespace

DownloadLimits code_download_limits(std::chrono::milliseconds total_limit) {
  DownloadLimits limits;
  limits.total_limit = total_limit;
  limits.https_redirects_only = true;
  return limits;
}

std::string http_status_text(long code) {
  namespace http = boost::beast::http;
  std::string text = std::to_string(code) + " ";
  auto const status = code >= 0 && code <= 999 ? http::int_to_status(static_cast<unsigned>(code)) : http::status::unknown;
  // Beast also names a few codes no standard registers; those get no phrase either.
  bool const registered = status != http::status::unknown && code != 444 && code != 499 && code != 599;
  if (!registered) return text + "<unknown status code>";
  return text + std::string(http::obsolete_reason(status));
}

std::string loggable_url(std::string_view url) {
  auto parsed = common::parse_uri_reference(url);
  if (!parsed) return std::string(url.substr(0, url.find_first_of("?#")));
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

bool same_origin(std::string_view a, std::string_view b) {
  auto oa = origin_of(a);
  auto ob = origin_of(b);
  return oa && ob && *oa == *ob;
}

namespace {

// Where the body's chunks go, in order; a failure ends the download with its text.
using ChunkSink = std::function<Result<void>(std::string_view chunk)>;

// The shared part of both downloads: the request, the head's checks, the body under the limit.
// `on_head` learns the announced length once it has passed the limit. Gives the bytes received.
boost::asio::awaitable<Result<uint64_t>> fetch_body(std::string const& url, bool with_auth, ProgressCallback const& on_progress,
                                                    DownloadLimits const& limits,
                                                    std::function<void(std::optional<uint64_t>)> const& on_head,
                                                    ChunkSink const& sink) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return fail("HTTP client 构建失败: {}", "no asynchronous runtime on this thread");

  // The total limit is kept on the caller's clock below; the transfer's own real-time limit is a
  // backstop a little beyond it, so the two do not race to end a download with different texts.
  detail::TransferRequest request{url, std::nullopt, limits.total_limit + kTransferBackstop,
                                  limits.https_redirects_only, limits.same_origin_redirects_only};
  if (with_auth) request.authorization = co_await authorization_for(url);

  auto transfer = detail::CurlTransfer::create(request);
  if (!transfer) co_return fail("HTTP client 构建失败: {}", transfer.error().message);

  auto executor = co_await boost::asio::this_coro::executor;
  auto queue = EventQueue::make(executor, kQueuedChunks);
  EventQueue::Sender sender = std::move(queue.first);
  EventQueue::Receiver events = std::move(queue.second);
  // The transfer owns its client; leaving this coroutine drops the receiver, which makes the
  // transfer stop at its next callback.
  std::shared_ptr<detail::CurlTransfer> owned(std::move(*transfer));
  rt->blocking().post("download", runtime::detail::UniqueJob([owned, sender]() mutable { owned->run(std::move(sender)); }));
  sender.reset();

  IdleWatch watch(events, limits.clock != nullptr ? *limits.clock : runtime::system_clock(), limits);
  IdleWatch::Next first = co_await watch.next();
  if (std::holds_alternative<IdleWatch::Idle>(first)) co_return fail("请求失败: {}", watch.idle_text());
  std::optional<TransferEvent> head = std::get<0>(std::move(first));
  if (!head) co_return fail("请求失败: {}", "the transfer ended without a response");
  if (head->kind == TransferEvent::Kind::request_error) co_return fail("请求失败: {}", head->bytes);
  if (head->kind != TransferEvent::Kind::head) co_return fail("请求失败: {}", "no response head");
  if (head->status < 200 || head->status > 299) co_return fail("下载失败: HTTP {}", http_status_text(head->status));

  std::optional<uint64_t> const length = head->content_length;
  if (length && *length > limits.max_body_bytes)
    co_return fail("下载失败: 内容长度 {} 字节超出上限 {} 字节", *length, limits.max_body_bytes);
  if (on_head) on_head(length);
  uint64_t received = 0;
  TransferBody stream(watch);
  while (true) {
    Result<std::optional<std::string>> chunk = co_await common::next_body_chunk(stream);
    if (!chunk) co_return fail("下载流错误: {}", chunk.error().message);
    if (!*chunk) break;
    if ((*chunk)->size() > limits.max_body_bytes - received)
      co_return fail("下载流错误: 响应体超出上限 {} 字节", limits.max_body_bytes);
    if (auto kept = sink(**chunk); !kept) co_return kept.error();
    received += (*chunk)->size();
    if (on_progress) on_progress(received, length);
  }
  // After redirects the body came from where the last one led, and that is what the log names.
  spdlog::info("[Downloader] 下载完成: {} bytes from {}", received,
               loggable_url(head->effective_url.empty() ? url : head->effective_url));
  co_return received;
}

// The body as it arrives, in pieces that are never moved: growing it copies nothing, so it holds
// no more than the bytes received (and the unused end of the last piece).
class BodyPieces {
 public:
  static constexpr std::size_t kSmallest = 64 << 10;
  static constexpr std::size_t kLargest = 16 << 20;

  // With the announced length (trusted only up to kMaxReservedBytes) the first piece is sized to
  // hold it all.
  explicit BodyPieces(std::optional<uint64_t> length)
      : first_(length ? static_cast<std::size_t>(std::min(*length, kMaxReservedBytes)) : 0) {}

  void append(std::string_view chunk) {
    while (!chunk.empty()) {
      if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
        std::size_t const size = pieces_.empty() && first_ > 0
                                     ? first_
                                     : std::clamp<std::size_t>(total_, kSmallest, kLargest);
        pieces_.emplace_back().reserve(size);
      }
      std::string& last = pieces_.back();
      std::size_t const n = std::min(chunk.size(), last.capacity() - last.size());
      last.append(chunk.substr(0, n));
      chunk.remove_prefix(n);
      total_ += n;
    }
  }

  // One string; each piece is let go once it is copied.
  std::string join() && {
    if (pieces_.size() == 1) return std::move(pieces_.front());
    std::string out;
    out.reserve(total_);
    for (auto& piece : pieces_) {
      out.append(piece);
      std::string().swap(piece);
    }
    return out;
  }

 private:
  std::size_t first_;
  std::size_t total_ = 0;
  std::vector<std::string> pieces_;
};

// A file the download made itself, removed again unless the download completed.
class BodyFile {
 public:
  explicit BodyFile(std::filesystem::path path) : path_(std::move(path)) {}
  BodyFile(BodyFile const&) = delete;
  BodyFile& operator=(BodyFile const&) = delete;
  ~BodyFile() {
    close();
    if (!kept_ && created_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }

  // Never opens what is already there: the name is the caller's to choose, not to reuse.
  Result<void> create() {
    file_ = std::fopen(path_.c_str(), "wbx");
    if (file_ == nullptr) return fail("下载失败: 无法创建文件 {}: {}", path_.string(), std::strerror(errno));
    created_ = true;
    // Every chunk reaches the file before its progress is reported.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    return ok();
  }
  Result<void> append(std::string_view chunk) {
    if (!chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), file_) != chunk.size())
      return fail("下载流错误: 写入文件 {} 失败: {}", path_.string(), std::strerror(errno));
    return ok();
  }
  Result<void> finish() {
    bool const closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed) return fail("下载流错误: 写入文件 {} 失败: {}", path_.string(), std::strerror(errno));
    kept_ = true;
    return ok();
  }

 private:
  void close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  bool created_ = false;
  bool kept_ = false;
};

}  // namespace

boost::asio::awaitable<Result<std::string>> download_bytes(std::string url, bool with_auth,
                                                           ProgressCallback on_progress,
                                                           DownloadLimits limits) {
  // The announced length is the server's word: it sizes the first piece only up to a bound.
  std::optional<BodyPieces> body;
  auto on_head = [&body](std::optional<uint64_t> length) { body.emplace(length); };
  ChunkSink sink = [&body](std::string_view chunk) -> Result<void> {
    body->append(chunk);
    return ok();
  };
  auto received = co_await fetch_body(url, with_auth, on_progress, limits, on_head, sink);
  if (!received) co_return received.error();
  if (!body) co_return std::string();
  co_return std::move(*body).join();
}

boost::asio::awaitable<Result<uint64_t>> download_to_file(std::string url, bool with_auth, ProgressCallback on_progress,
                                                          std::filesystem::path file, DownloadLimits limits) {
  BodyFile out(std::move(file));
  if (auto created = out.create(); !created) co_return created.error();
  ChunkSink sink = [&out](std::string_view chunk) { return out.append(chunk); };
  auto received = co_await fetch_body(url, with_auth, on_progress, limits, {}, sink);
  if (!received) co_return received.error();
  if (auto finished = out.finish(); !finished) co_return finished.error();
  co_return *received;
}

}  // namespace norvel::downloader
