// One HTTP exchange over libcurl with a total time limit, streamed to callbacks.
#pragma once

#include "common/http_exchange.hpp"
#include "common/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::tools::detail {

using common::HttpHeader;
using common::ProxyChoice;

struct HttpRequest {
  std::string method = "GET";  // GET, POST or PUT
  std::string url;
  std::vector<HttpHeader> headers;
  // The body of a POST or PUT; it is sent from here, not copied, so it must outlive perform().
  std::string_view body;
  std::optional<std::string> user_agent;
  // Replace the client's own settings for this exchange only.
  std::optional<ProxyChoice> proxy;
  std::optional<std::chrono::milliseconds> time_limit;
  // The final response's status line and headers have arrived; false stops the transfer.
  std::function<bool(long status, std::vector<HttpHeader> const& headers)> on_head;
  // A piece of the body; false stops the transfer.
  std::function<bool(std::string_view chunk)> on_body;
};

using common::HttpOutcome;

class HttpClient {
 public:
  // Refuses an address right before a socket would be opened for it; false refuses. Not
  // applied when the exchange goes through a proxy, which resolves the name itself.
  using AddressCheck = common::AddressCheck;

  static Result<HttpClient> create(std::chrono::milliseconds total_timeout, ProxyChoice proxy,
                                   AddressCheck check = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  std::chrono::milliseconds total_timeout() const;
  ProxyChoice const& proxy() const;

  // Blocks until the exchange ends. Header names and values that HTTP cannot carry (a line
  // break in a value, say) fail before anything is sent, with `error` set.
  HttpOutcome perform(HttpRequest& request);

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

using common::find_header;

// Why a header cannot go on the wire, or nothing when it can.
std::optional<std::string> invalid_header_reason(HttpHeader const& header);

}  // namespace norvel::tools::detail
