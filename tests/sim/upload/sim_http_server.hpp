// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: the upload-token endpoint, presigned PUTs,
// image hosts and a forward proxy are all handlers given by the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvel::test {

struct SimRequest {
  std::string method;
  std::string target;  // origin form ("/x") or, through the proxy, absolute form ("http://h/x")
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first header of that name, ignoring case.
  std::optional<std::string> header(std::string const& name) const;
};

struct SimResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent chunked, so the client learns no length up front.
  bool chunked = false;
  // Written to the socket as is, then the connection closes (a lying Content-Length, say).
  std::optional<std::string> raw;
  // Waited before anything is written.
  std::chrono::milliseconds delay{0};

  static SimResponse json(int status, std::string body);
};

class SimHttpServer {
 public:
  using Handler = std::function<SimResponse(SimRequest const&)>;

  // Listens on an ephemeral loopback port at once; the handler runs on the server's thread.
  explicit SimHttpServer(Handler handler);
  ~SimHttpServer();
  SimHttpServer(SimHttpServer const&) = delete;
  SimHttpServer& operator=(SimHttpServer const&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::vector<SimRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::test
