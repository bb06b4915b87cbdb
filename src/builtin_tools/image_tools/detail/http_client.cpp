#include "builtin_tools/image_tools/detail/http_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace norvel::tools::detail {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Everything the curl callbacks of one perform() see.
struct Transfer {
  HttpRequest* request;
  HttpOutcome* outcome;
  HttpClient::AddressCheck const* check;
  long pending_status = 0;
  std::vector<HttpHeader> pending_headers;
  bool any_address_allowed = false;
  bool any_address_refused = false;
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  std::size_t const n = line.size();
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
    if (t.request->on_head && !t.request->on_head(t.outcome->status, t.outcome->headers)) {
      t.outcome->stopped_by_callback = true;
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
  if (t.request->on_body && !t.request->on_body(std::string_view(data, n))) {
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
  if (addr->addrlen > endpoint.capacity() ||
      (addr->family != boost::asio::ip::tcp::v4().family() &&
       addr->family != boost::asio::ip::tcp::v6().family()))
    return CURL_SOCKET_BAD;
  std::memcpy(endpoint.data(), &addr->addr, addr->addrlen);
  endpoint.resize(addr->addrlen);
  if (*t.check && !(*t.check)(endpoint.address())) {
    t.any_address_refused = true;
    return CURL_SOCKET_BAD;
  }
  t.any_address_allowed = true;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) return CURL_SOCKET_BAD;
  auto const fd = socket.release(ec);
  return ec ? CURL_SOCKET_BAD : fd;
}

}  // namespace

struct HttpClient::State {
  CURL* curl = nullptr;
  std::chrono::milliseconds timeout;
  ProxyChoice proxy;
  AddressCheck check;
  ~State() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

std::chrono::milliseconds HttpClient::total_timeout() const { return state_->timeout; }
ProxyChoice const& HttpClient::proxy() const { return state_->proxy; }

Result<HttpClient> HttpClient::create(std::chrono::milliseconds total_timeout, ProxyChoice proxy,
                                      AddressCheck check) {
  global_init_once();
  auto state = std::make_unique<State>();
  state->curl = curl_easy_init();
  if (!state->curl) return fail("curl_easy_init failed");
  state->timeout = total_timeout;
  state->proxy = std::move(proxy);
  state->check = std::move(check);
  return HttpClient(std::move(state));
}

std::optional<std::string> invalid_header_reason(HttpHeader const& header) {
  if (header.name.empty()) return "invalid HTTP header name (empty)";
  for (unsigned char c : header.name)
    if (!is_token_char(c)) return std::string("invalid HTTP header name");
  for (unsigned char c : header.value)
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return fmt::format("invalid HTTP header value for {}", header.name);
  return std::nullopt;
}

std::optional<std::string> find_header(std::vector<HttpHeader> const& headers, std::string_view name) {
  for (auto const& h : headers)
    if (ieq(h.name, name)) return h.value;
  return std::nullopt;
}

HttpOutcome HttpClient::perform(HttpRequest& request) {
  HttpOutcome outcome;
  for (auto const& h : request.headers) {
    if (auto reason = invalid_header_reason(h)) {
      outcome.error = std::move(*reason);
      return outcome;
    }
  }
  CURL* curl = state_->curl;
  curl_easy_reset(curl);
  Transfer transfer{&request, &outcome, &state_->check, 0, {}, false, false};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  auto const limit = request.time_limit.value_or(state_->timeout);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(limit.count(), 1)));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  ProxyChoice const& proxy = request.proxy ? *request.proxy : state_->proxy;
  switch (proxy.kind) {
    case ProxyChoice::Kind::system:
      break;
    case ProxyChoice::Kind::direct:
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
      break;
    case ProxyChoice::Kind::via:
      curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str());
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
      break;
  }
  if (state_->check && proxy.kind != ProxyChoice::Kind::via) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  }
  if (request.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent->c_str());
  // The same trust store overrides OpenSSL itself honours, so a test CA reaches every client.
  if (char const* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (char const* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);

  Slist headers;
  auto add = [&headers](std::string const& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  bool has_content_type = false;
  for (auto const& h : request.headers) {
    has_content_type = has_content_type || ieq(h.name, "Content-Type");
    // "Name;" is curl's spelling of a header with an empty value ("Name:" would remove it).
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    // Only the headers the caller names: no form content type, no 100-continue handshake.
    if (!has_content_type) add("Content-Type:");
    add("Expect:");
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  CURLcode const code = curl_easy_perform(curl);
  if (code != CURLE_OK && !outcome.stopped_by_callback) {
    outcome.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    outcome.address_refused = transfer.any_address_refused && !transfer.any_address_allowed;
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  return outcome;
}

}  // namespace norvel::tools::detail
