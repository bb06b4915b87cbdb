/*
 * Turns a request into one blocking libcurl exchange and sorts its outcome by how far it got.
 * Without a response head the caller gets an HttpFailure; once the head is in, it gets a response
 * with its status, and trouble with the body goes into body_error. Callers must therefore test
 * both the result and body_error before using a body. The coroutine form runs the same function on
 * the runtime's blocking pool.
 */
#include "skills/detail/http.hpp"

#include "common/http_exchange.hpp"
#include "runtime/runtime.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace norvel::skills::detail {

boost::system::result<HttpResponse, HttpFailure> http_send(HttpRequest const& request) {
  auto handle = common::HttpHandle::create();
  if (!handle) return HttpFailure{HttpFailure::Stage::Build, handle.error().message};

  common::HttpExchange exchange;
  exchange.url = request.url;
  // A timeout of zero leaves the exchange's own default limit in force.
  if (request.timeout.count() > 0) exchange.time_limit = request.timeout;
  for (auto const& [name, value] : request.headers) {
    // A line break or NUL in a value would start a header of the value's choosing.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return HttpFailure{HttpFailure::Stage::Send, fmt::format("invalid HTTP header value for {}", name)};
    }
    exchange.header_lines.push_back(name + ": " + value);
  }
  // In a libcurl header list, a name with nothing after its colon removes that header, so no
  // "Expect: 100-continue" is sent.
  exchange.header_lines.emplace_back("Expect:");
  // A form takes precedence over a body and forces POST, whatever the method says. The exchange
  // only points at it, so the request must outlive the exchange.
  if (request.form) {
    exchange.method = "POST";
    exchange.form = &*request.form;
  } else if (request.method == "POST") {
    exchange.method = "POST";
    if (request.body) exchange.body = *request.body;
  }

  if (request.skip_error_body)
    exchange.on_head = [](long status, std::vector<common::HttpHeader> const&) { return status >= 200 && status <= 299; };

  HttpResponse response;
  bool too_long = false;
  exchange.on_body = common::collect_body_within(response.body, request.body_limit, too_long);
  auto outcome = common::perform_http_exchange(*handle, exchange);
  if (outcome.form_failed) return HttpFailure{HttpFailure::Stage::Form, *outcome.error};
  if (outcome.error && !outcome.head_received) return HttpFailure{HttpFailure::Stage::Send, *outcome.error};
  response.status = outcome.status;
  // Tested first, so an over-long body is reported as such even if the exchange also ended in an
  // error. Its partial text is dropped, whereas the branch below keeps what had arrived.
  if (too_long) {
    response.body.clear();
    response.body_error = common::body_too_long_text(request.body_limit);
  } else if (outcome.error) {
    response.body_error = std::move(outcome.error);
  }
  return response;
}

namespace {

// Built outside the coroutine: g++ 12 mishandles a lambda's init-capture inside a coroutine body.
auto send_job(HttpRequest request) {
  return [request = std::move(request)] { return http_send(request); };
}

}  // namespace

boost::asio::awaitable<boost::system::result<HttpResponse, HttpFailure>> http_send_async(HttpRequest request) {
  if (runtime::Runtime* rt = runtime::Runtime::current()) {
    auto job = send_job(std::move(request));
    co_return co_await rt->blocking().run(std::move(job));
  }
  // Without a current runtime the exchange blocks the calling thread until it ends.
  co_return http_send(request);
}

std::string status_text(long status) {
  auto const reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string_view phrase(reason.data(), reason.size());
  // A code without a standard phrase reads, for example, "299 <unknown status code>".
  if (phrase == "<unknown-status>") phrase = "<unknown status code>";
  return fmt::format("{} {}", status, phrase);
}

}  // namespace norvel::skills::detail
