/*
 * Runs one HTTP request at a time on a reusable curl handle and reports how it went in an
 * HttpOutcome. perform_http_exchange sets the handle up, blocks in curl_easy_perform, and then
 * clears the handle again. Meanwhile curl calls back into the functions here, which share one
 * Transfer: the socket callback vets addresses, the header callback gathers the head, and the body
 * callback passes chunks on. An HttpShare lets several handles use the same DNS and connection
 * caches, and must outlive the exchanges that use it.
 */
#include "common/http_exchange.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace norvel::common {
namespace {

// Both create functions come through here, so curl's global set-up is done once and finished
// before the first handle exists, even when threads race.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The end also loses CR and LF, which is how the bare line that closes a header block comes out
// empty in on_header_line.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Everything the curl callbacks of one exchange see.
struct Transfer {
  HttpExchange const* exchange;
  HttpOutcome* outcome;
  // Status and headers wait here until their block ends, so those of an interim answer never reach
  // the outcome.
  long pending_status = 0;
  std::vector<HttpHeader> pending_headers;
  bool any_address_allowed = false;
  bool any_address_refused = false;
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  std::size_t const n = line.size();
  // A status line opens a new block, so headers left from an interim answer are dropped. In
  // "HTTP/1.1 200 OK" the space is at 8 and the three characters after it give 200; without a
  // space the status is 0.
  if (line.substr(0, 5) == "HTTP/") {
    t.pending_headers.clear();
    auto const space = line.find(' ');
    t.pending_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return n;
  }
  if (trim_ows(line).empty()) {
    // Interim answers (100 Continue and the like) are followed by the real one.
    if (t.pending_status >= 100 && t.pending_status < 200) return n;
    t.outcome->head_received = true;
    t.outcome->status = t.pending_status;
    t.outcome->headers = std::move(t.pending_headers);
    if (t.exchange->on_head && !t.exchange->on_head(t.outcome->status, t.outcome->headers)) {
      t.outcome->stopped_by_callback = true;
      // Taking fewer bytes than offered makes curl abort the transfer with an error;
      // stopped_by_callback is what tells this deliberate stop from a real failure later.
      return 0;
    }
    return n;
  }
  auto const colon = line.find(':');
  if (colon != std::string_view::npos)
    t.pending_headers.push_back({std::string(trim_ows(line.substr(0, colon))),
                                 std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t const n = size * count;
  // Without an on_body the data is counted as taken and discarded.
  if (t.exchange->on_body && !t.exchange->on_body(std::string_view(data, n))) {
    t.outcome->stopped_by_callback = true;
    return 0;
  }
  return n;
}

// Checks the resolved address before the socket exists, so a refused host is never contacted;
// the socket itself is opened through asio to keep socket calls out of this layer.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto& t = *static_cast<Transfer*>(user);
  boost::asio::ip::tcp::endpoint endpoint;
  // The length is checked before the copy below, which would otherwise write past the endpoint's
  // storage; families other than IPv4 and IPv6 are turned away too.
  if (addr->addrlen > endpoint.capacity() ||
      (addr->family != boost::asio::ip::tcp::v4().family() &&
       addr->family != boost::asio::ip::tcp::v6().family()))
    return CURL_SOCKET_BAD;
  std::memcpy(endpoint.data(), &addr->addr, addr->addrlen);
  endpoint.resize(addr->addrlen);
  // Calling address_check needs no test for empty, because this callback is installed only when
  // one is set.
  if (!t.exchange->address_check(endpoint.address())) {
    t.any_address_refused = true;
    return CURL_SOCKET_BAD;
  }
  t.any_address_allowed = true;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) return CURL_SOCKET_BAD;
  // release hands the descriptor over to curl; otherwise the local socket's destructor would close
  // it on return.
  auto const fd = socket.release(ec);
  return ec ? CURL_SOCKET_BAD : fd;
}

void set_proxy(CURL* curl, ProxyChoice const& proxy) {
  switch (proxy.kind) {
    case ProxyChoice::Kind::system:
      // Nothing is set, so curl goes by its own proxy environment variables.
      break;
    case ProxyChoice::Kind::direct:
      // An empty string, unlike an unset option, turns proxies off even when the environment names
      // one.
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
      break;
    case ProxyChoice::Kind::via:
      curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str());
      // This overrides a no_proxy list in the environment, so no host slips past the chosen proxy.
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
      break;
  }
}

// The form as curl's multipart body, or curl's text for why it could not be built.
std::optional<std::string> attach_form(CURL* curl, HttpFormPart const& form,
                                       std::unique_ptr<curl_mime, MimeDeleter>& mime) {
  // The caller owns the form through mime and must keep it until the transfer is over, since curl
  // only refers to it.
  mime.reset(curl_mime_init(curl));
  curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
  if (part == nullptr) return std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURLcode rc = curl_mime_name(part, form.field.c_str());
  if (rc == CURLE_OK) rc = curl_mime_filename(part, form.file_name.c_str());
  if (rc == CURLE_OK) rc = curl_mime_type(part, form.content_type.c_str());
  if (rc == CURLE_OK) rc = curl_mime_data(part, form.content.data(), form.content.size());
  if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
  return std::nullopt;
}

}  // namespace

// curl asks for these locks around the data its handles share.
struct HttpShare::Impl {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl's own constant, so DNS lookups and
  // connection reuse do not wait for each other.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }
  // Clean-up runs in the destructor's body, while the locks still exist, because curl takes them
  // during it.
  ~Impl() {
    if (share) curl_share_cleanup(share);
  }
};

Result<std::unique_ptr<HttpShare>> HttpShare::create() {
  global_init_once();
  auto impl = std::make_unique<Impl>();
  impl->share = curl_share_init();
  if (!impl->share) return fail("curl_share_init failed");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // curl keeps this raw pointer. It stays valid when the unique_ptr moves into HttpShare, as the
  // Impl itself does not move.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return std::unique_ptr<HttpShare>(new HttpShare(std::move(impl)));
}

HttpShare::HttpShare(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpShare::~HttpShare() = default;

Result<HttpHandle> HttpHandle::create() {
  global_init_once();
  CURL* curl = curl_easy_init();
  if (!curl) return fail("curl_easy_init failed");
  return HttpHandle(curl);
}

HttpHandle::~HttpHandle() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}
HttpHandle::HttpHandle(HttpHandle&& other) noexcept : curl_(std::exchange(other.curl_, nullptr)) {}
// After the swap the old curl handle belongs to other, whose destructor frees it.
HttpHandle& HttpHandle::operator=(HttpHandle&& other) noexcept {
  std::swap(curl_, other.curl_);
  return *this;
}

HttpOutcome perform_http_exchange(HttpHandle& handle, HttpExchange const& exchange) {
  HttpOutcome outcome;
  auto* curl = static_cast<CURL*>(handle.native());
  // A reset clears options left from an earlier exchange but keeps the handle's live connections
  // and DNS cache, which is the gain of reusing it.
  curl_easy_reset(curl);
  Transfer transfer{&exchange, &outcome, 0, {}, false, false};
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_easy_setopt(curl, CURLOPT_URL, exchange.url.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsound with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back to the caller as an ordinary 3xx answer with its Location header.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Otherwise a proxy's reply to CONNECT would reach on_header_line and pass for the head of the
  // real answer.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (exchange.time_limit) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.time_limit->count()));
  if (exchange.share) curl_easy_setopt(curl, CURLOPT_SHARE, exchange.share->impl().share);
  set_proxy(curl, exchange.proxy);
  // With an explicit proxy the socket leads to the proxy, so the check would judge the proxy's
  // address instead of the host's.
  if (exchange.address_check && exchange.proxy.kind != ProxyChoice::Kind::via) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  }
  if (exchange.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, exchange.user_agent->c_str());
  if (exchange.trust_from_environment) {
    if (char const* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    if (char const* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (auto const& line : exchange.header_lines) {
    // The append returns the head of the same list, so ownership is released before reset;
    // resetting directly would free the list just extended.
    if (curl_slist* next = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(next);
    }
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  // For GET, a form or body in the exchange is ignored.
  if (exchange.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (exchange.form) {
    if (auto reason = attach_form(curl, *exchange.form, mime)) {
      outcome.error = std::move(reason);
      outcome.form_failed = true;
    }
  } else {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // An empty view may have no data at all; curl would then read the body from stdin.
    char const* body = exchange.body.data() != nullptr ? exchange.body.data() : "";
    // The explicit size lets the body contain zero bytes. curl does not copy the body, so the
    // caller's view must stay valid until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
  }
  // This changes the verb alone: a PUT is sent with the POST body set up above and "PUT" on the
  // request line.
  if (exchange.method != "GET" && exchange.method != "POST")
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());

  if (!outcome.form_failed) {
    CURLcode const code = curl_easy_perform(curl);
    // A stop asked for by a callback also ends in a curl error code, but is not reported as an
    // error.
    if (code != CURLE_OK && !outcome.stopped_by_callback) {
      outcome.error = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(code));
      // curl may try several addresses for one host. If one was refused and another allowed but
      // unreachable, the failure is a connection error, not a refusal.
      outcome.address_refused = transfer.any_address_refused && !transfer.any_address_allowed;
    }
  }
  // The handle outlives what it points at here: the buffer, the lists, the form and the share
  // (which a reset alone would leave attached).
  if (exchange.share) curl_easy_setopt(curl, CURLOPT_SHARE, nullptr);
  curl_easy_reset(curl);
  return outcome;
}

// The returned function holds body by reference, so body must outlive the exchange; chunks are
// appended to what it already contains.
std::function<bool(std::string_view chunk)> collect_body_into(std::string& body) {
  return [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
}

std::function<bool(std::string_view chunk)> collect_body_within(std::string& body, std::size_t limit, bool& too_long) {
  too_long = false;
  return [&body, limit, &too_long](std::string_view chunk) {
    // Compares with the room left, which avoids overflow in a sum: with limit 10 and 8 bytes held,
    // 2 more fit and 3 are refused whole. The min keeps the room at zero when body starts out
    // longer than the limit.
    if (chunk.size() > limit - std::min(limit, body.size())) {
      too_long = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
}

std::string body_too_long_text(std::size_t limit) { return "the answer is longer than " + std::to_string(limit) + " bytes"; }

// Names compare without regard to ASCII case; of repeated headers the first one wins.
std::optional<std::string> find_header(std::vector<HttpHeader> const& headers, std::string_view name) {
  for (auto const& h : headers)
    if (ieq(h.name, name)) return h.value;
  return std::nullopt;
}

// Searches from the end, so a repeated header gives its last value.
std::optional<std::string> find_last_header(std::vector<HttpHeader> const& headers, std::string_view name) {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (ieq(it->name, name)) return it->value;
  return std::nullopt;
}

}  // namespace norvel::common
