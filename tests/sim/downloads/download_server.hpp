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
