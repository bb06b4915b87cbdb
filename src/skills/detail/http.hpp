// One HTTP exchange with the market over libcurl, with a time limit on the whole of it.
#pragma once

#include "common/http_exchange.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvel::skills::detail {

// The market's answers are lists of names and identifiers, or one record: far below this.
inline constexpr std::size_t kMarketAnswerLimit = 8u << 20;

// The one file part of a multipart form.
using FilePart = common::HttpFormPart;

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<FilePart> form;  // sent as multipart/form-data instead of body
  std::chrono::milliseconds timeout{0};  // connection, request and the whole answer
  // An answer outside 200..299 ends the exchange once its head is in; its body is not read.
  bool skip_error_body = false;
  // The most of the answer's body that is read; a longer body is a body that did not come whole.
  std::size_t body_limit = kMarketAnswerLimit;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;  // the head came, the body did not come whole
};

struct HttpFailure {
  enum class Stage { Build, Form, Send } stage;
  std::string message;  // the client's own text
};

// Blocks until the exchange ends. Redirects are not followed, so the request's credential
// never reaches another host; proxies come from the environment as curl reads them.
boost::system::result<HttpResponse, HttpFailure> http_send(HttpRequest const& request);

// The same on the runtime's blocking pool.
boost::asio::awaitable<boost::system::result<HttpResponse, HttpFailure>> http_send_async(HttpRequest request);

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long status);

}  // namespace norvel::skills::detail
