// One blocking HTTP exchange over libcurl: the part the program's HTTP clients share.
#pragma once

#include "common/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::common {

struct HttpHeader {
  std::string name;   // as received; compare without regard to case
  std::string value;  // without surrounding white space
};

// How the connection finds its proxy. `system` leaves it to the proxy variables of the
// environment, the way curl reads them.
struct ProxyChoice {
  enum class Kind { system, direct, via } kind = Kind::system;
  std::string proxy;  // for Kind::via
};

// The one file part of a multipart form.
struct HttpFormPart {
  std::string field;
  std::string file_name;
  std::string content_type;
  std::string content;
};

// A connection and DNS cache that exchanges on any thread share, so that repeated calls to one
// server reuse their connections.
class HttpShare {
 public:
  // Fails with "curl_share_init failed".
  static Result<std::unique_ptr<HttpShare>> create();
  ~HttpShare();
  HttpShare(HttpShare const&) = delete;
  HttpShare& operator=(HttpShare const&) = delete;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit HttpShare(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A transfer handle; one kept between exchanges keeps its connection for the next. Not for two
// threads at once.
class HttpHandle {
 public:
  // Fails with "curl_easy_init failed".
  static Result<HttpHandle> create();
  ~HttpHandle();
  HttpHandle(HttpHandle&&) noexcept;
  HttpHandle& operator=(HttpHandle&&) noexcept;

  void* native() const { return curl_; }

 private:
  explicit HttpHandle(void* curl) : curl_(curl) {}
  void* curl_ = nullptr;
};

using AddressCheck = std::function<bool(boost::asio::ip::address const&)>;

struct HttpExchange {
  // GET sends no body; POST and any other method send `body`, or `form` when there is one.
  std::string method = "GET";
  std::string url;
  // As curl takes them: "Name: value", "Name;" for an empty value, "Name:" to leave out a header
  // curl would add of its own (Accept, Expect, Content-Type). The caller checks what goes in.
  std::vector<std::string> header_lines;
  std::string_view body;  // sent from here, so it must outlive the exchange
  HttpFormPart const* form = nullptr;
  std::optional<std::chrono::milliseconds> time_limit;  // the whole exchange; none means no limit
  std::optional<std::string> user_agent;
  ProxyChoice proxy;
  // Refuses an address right before a socket would be opened for it; false refuses. Not applied
  // when the exchange goes through a proxy, which resolves the name itself.
  AddressCheck address_check;
  HttpShare const* share = nullptr;
  // Trust the CA file and folder named by SSL_CERT_FILE / SSL_CERT_DIR, as OpenSSL itself does.
  bool trust_from_environment = false;
  // The final response's status line and headers have arrived; false stops the transfer.
  std::function<bool(long status, std::vector<HttpHeader> const& headers)> on_head;
  // A piece of the body; false stops the transfer.
  std::function<bool(std::string_view chunk)> on_body;
};

struct HttpOutcome {
  bool head_received = false;  // the final head (interim 1xx answers do not count)
  long status = 0;
  std::vector<HttpHeader> headers;
  // The client's own error text when the exchange did not complete, unless a callback stopped it.
  std::optional<std::string> error;
  bool form_failed = false;  // `error` comes from building the multipart form; nothing was sent
  bool stopped_by_callback = false;
  // Every address the name resolved to was refused by the address check.
  bool address_refused = false;
};

// Blocks until the exchange ends. Redirects are never followed (a 3xx answer is handed back like
// any other, so the request's headers never reach a second host); only http and https are spoken.
HttpOutcome perform_http_exchange(HttpHandle& handle, HttpExchange const& exchange);

// An `on_body` that keeps the whole body in `body`.
std::function<bool(std::string_view chunk)> collect_body_into(std::string& body);

// An `on_body` that keeps the body in `body` as long as it holds at most `limit` bytes; a longer
// one stops the transfer with `too_long` set, and `body` keeps what came within the limit.
std::function<bool(std::string_view chunk)> collect_body_within(std::string& body, std::size_t limit, bool& too_long);
// The text for such a body: "the answer is longer than {limit} bytes".
std::string body_too_long_text(std::size_t limit);

// The value of the first header of that name, compared without regard to ASCII case.
std::optional<std::string> find_header(std::vector<HttpHeader> const& headers, std::string_view name);
// The same for the last header of that name.
std::optional<std::string> find_last_header(std::vector<HttpHeader> const& headers, std::string_view name);

}  // namespace norvel::common
