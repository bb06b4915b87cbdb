/*
 * Checks a request's headers and translates the request into a common::HttpExchange, run on the
 * handle the client owns. The client's timeout and proxy are defaults that a request may override,
 * while the address check always comes from the client. A malformed header ends perform with an
 * error before the exchange is built.
 */
#include "builtin_tools/image_tools/detail/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace norvel::tools::detail {
namespace {

// Accepts the characters HTTP allows in a header name; spaces, colons, control characters and
// bytes from 0x80 up are refused.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

struct HttpClient::State {
  common::HttpHandle handle;
  std::chrono::milliseconds timeout;
  ProxyChoice proxy;
  AddressCheck check;
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

// A moved-from client has a null state_, so neither the accessors nor perform may be called on it.
std::chrono::milliseconds HttpClient::total_timeout() const { return state_->timeout; }
ProxyChoice const& HttpClient::proxy() const { return state_->proxy; }

Result<HttpClient> HttpClient::create(std::chrono::milliseconds total_timeout, ProxyChoice proxy,
                                      AddressCheck check) {
  auto handle = common::HttpHandle::create();
  if (!handle) return handle.error();
  auto state = std::make_unique<State>(State{std::move(*handle), total_timeout, std::move(proxy), std::move(check)});
  return HttpClient(std::move(state));
}

std::optional<std::string> invalid_header_reason(HttpHeader const& header) {
  if (header.name.empty()) return "invalid HTTP header name (empty)";
  for (unsigned char c : header.name)
    if (!is_token_char(c)) return std::string("invalid HTTP header name");
  // Refusing CR and LF keeps a value from starting another header line. Tabs and bytes from 0x80
  // up pass. The error names the header but leaves out its value, which may be a credential.
  for (unsigned char c : header.value)
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return fmt::format("invalid HTTP header value for {}", header.name);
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
  common::HttpExchange exchange;
  exchange.method = request.method;
  exchange.url = request.url;
  exchange.body = request.body;
  auto const limit = request.time_limit.value_or(state_->timeout);
  // A limit of zero or less, say -20 ms from a spent budget, becomes 1 ms; curl takes a timeout of
  // 0 as no limit.
  exchange.time_limit = std::max(limit, std::chrono::milliseconds(1));
  exchange.proxy = request.proxy ? *request.proxy : state_->proxy;
  exchange.address_check = state_->check;
  exchange.user_agent = request.user_agent;
  // The same trust store overrides OpenSSL itself honours, so a test CA reaches every client.
  exchange.trust_from_environment = true;
  // The caller's own callbacks are called, not copies, so state they keep stays theirs.
  if (request.on_head) {
    // Capturing by reference is sound because request outlives exchange, a local of this call.
    exchange.on_head = [&request](long status, std::vector<HttpHeader> const& headers) {
      return request.on_head(status, headers);
    };
  }
  // An unset callback leaves the exchange's own empty, rather than wrapping a function that would
  // throw when called.
  if (request.on_body) exchange.on_body = [&request](std::string_view chunk) { return request.on_body(chunk); };
  bool const has_content_type = find_header(request.headers, "Content-Type").has_value();
  for (auto const& h : request.headers) {
    // "Name;" is curl's spelling of a header with an empty value ("Name:" would remove it).
    exchange.header_lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (request.method != "GET") {
    // Only the headers the caller names: no form content type, no 100-continue handshake.
    if (!has_content_type) exchange.header_lines.emplace_back("Content-Type:");
    exchange.header_lines.emplace_back("Expect:");
  }

  return common::perform_http_exchange(state_->handle, exchange);
}

}  // namespace norvel::tools::detail
