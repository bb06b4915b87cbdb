// A small blocking HTTP client over libcurl for the plugin's calls to the platform's flow API.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvel::plugins::detail {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;
  std::string body;
  // Set when the head arrived but the body could not be read to its end.
  std::optional<std::string> body_error;
};

// Redirects are never followed: a 3xx answer is handed back like any other, and the request's
// headers (the bearer token among them) never reach a second host. Proxies come from the
// environment as curl reads them.
class HttpClient {
 public:
  struct Options {
    std::optional<std::chrono::milliseconds> timeout;  // whole exchange; none means no limit
  };

  // Fails when curl cannot be set up.
  static Result<std::shared_ptr<HttpClient>> create(Options options);
  ~HttpClient();
  HttpClient(HttpClient const&) = delete;
  HttpClient& operator=(HttpClient const&) = delete;

  // Blocks until the exchange ends. An error means no answer head arrived: the text says why
  // (connection, TLS, time limit, a URL curl cannot parse).
  Result<HttpResponse> send(HttpRequest const& request) const;

 private:
  struct Shared;
  HttpClient(Options options, std::unique_ptr<Shared> shared);
  Options options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace norvel::plugins::detail
