// A small HTTP/1.1 server on a loopback port chosen at run time, serving canned responses to the
// download tests: plain, chunked, redirected, failing and stalled bodies.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvel::test {

struct CannedResponse {
  unsigned status = 200;
  std::string body;
  bool chunked = false;           // no Content-Length; the body in chunked encoding
  std::string location;           // a Location header (for redirects)
  bool stall = false;             // send the head and half the body, then nothing until stop
  std::optional<std::uint64_t> declared_length;  // a Content-Length other than the body's size

  static CannedResponse with(unsigned status, std::string body) {
    CannedResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static CannedResponse ok(std::string body) { return with(200, std::move(body)); }
  static CannedResponse chunked_body(std::string body) {
    auto r = ok(std::move(body));
    r.chunked = true;
    return r;
  }
  static CannedResponse redirect(std::string location) {
    auto r = with(302, "");
    r.location = std::move(location);
    return r;
  }
  static CannedResponse stalled(std::string body) {
    auto r = ok(std::move(body));
    r.stall = true;
    return r;
  }
  static CannedResponse declaring(std::uint64_t length, std::string body) {
    auto r = ok(std::move(body));
    r.declared_length = length;
    return r;
  }
};

struct SeenRequest {
  std::string target;
  std::optional<std::string> authorization;
};

class DownloadServer {
 public:
  DownloadServer();
  ~DownloadServer();
  DownloadServer(DownloadServer const&) = delete;
  DownloadServer& operator=(DownloadServer const&) = delete;

  // Paths without a route answer 404.
  void route(std::string const& target, CannedResponse response);
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::vector<SeenRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::test
