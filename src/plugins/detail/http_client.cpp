#include "plugins/detail/http_client.hpp"

#include "common/http_exchange.hpp"

namespace norvel::plugins::detail {

// One connection cache and DNS cache for every request of a client, so that the pollers of one
// manager reuse connections.
struct HttpClient::Shared {
  std::unique_ptr<common::HttpShare> share;
};

Result<std::shared_ptr<HttpClient>> HttpClient::create(Options options) {
  auto share = common::HttpShare::create();
  if (!share) return share.error();
  auto shared = std::make_unique<Shared>(Shared{std::move(*share)});
  return std::shared_ptr<HttpClient>(new HttpClient(options, std::move(shared)));
}

HttpClient::HttpClient(Options options, std::unique_ptr<Shared> shared)
    : options_(options), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(HttpRequest const& request) const {
  auto handle = common::HttpHandle::create();
  if (!handle) return handle.error();

  common::HttpExchange exchange;
  exchange.method = request.method;
  exchange.url = request.url;
  exchange.share = shared_->share.get();
  exchange.time_limit = options_.timeout;
  for (auto const& [name, value] : request.headers) {
    // A line break or NUL would end the header early and let the rest become headers of its own.
    if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail("invalid HTTP header value");
    exchange.header_lines.push_back(name + ": " + value);
  }
  // curl adds "Accept: */*" and, for a POST body, "Expect: 100-continue" unless told not to.
  exchange.header_lines.emplace_back("Accept:");
  if (request.body) exchange.header_lines.emplace_back("Expect:");
  if (request.body) exchange.body = *request.body;

  HttpResponse response;
  // The flow API answers with a run's record or a list of flows; an answer beyond this is not one.
  constexpr std::size_t kAnswerLimit = 8u << 20;
  bool too_long = false;
  exchange.on_body = common::collect_body_within(response.body, kAnswerLimit, too_long);
  auto outcome = common::perform_http_exchange(*handle, exchange);
  if (outcome.error && !outcome.head_received) return fail(*outcome.error);
  response.status = outcome.status;
  // Of repeated Content-Type headers the last is the one that counts.
  response.content_type = common::find_last_header(outcome.headers, "Content-Type").value_or("");
  if (too_long) {
    response.body.clear();
    response.body_error = common::body_too_long_text(kAnswerLimit);
  } else if (outcome.error) {
    response.body_error = std::move(outcome.error);
  }
  return response;
}

}  // namespace norvel::plugins::detail
