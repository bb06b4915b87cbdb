// A small HTTP/1.1 (or HTTPS) server on a loopback port chosen at run time, serving canned
// responses to the download tests: plain, chunked, redirected, failing, stalled and endless bodies.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <chrono>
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
  bool endless = false;           // no Content-Length; the body repeated until the client goes away
  bool silent = false;            // read the request, then send nothing until stop
  // The head at once, then the body a byte at a time, one every `drip` of real time.
  std::optional<std::chrono::milliseconds> drip;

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
  static CannedResponse dripping(std::string body, std::chrono::milliseconds every) {
    auto r = ok(std::move(body));
    r.drip = every;
    return r;
  }
  static CannedResponse never_answering() {
    CannedResponse r;
    r.silent = true;
    return r;
  }
  // `piece` (not empty) sent again and again, as fast as the client takes it.
  static CannedResponse endless_body(std::string piece) {
    auto r = ok(std::move(piece));
    r.endless = true;
    return r;
  }
};

// The server's certificate chain and key, PEM files; the client trusts their CA through
// SSL_CERT_FILE.
struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

struct SeenRequest {
  std::string target;
  std::optional<std::string> authorization;
};

class DownloadServer {
 public:
  // Plain HTTP, or HTTPS with `tls`.
  explicit DownloadServer(std::optional<TlsFiles> tls = std::nullopt);
  ~DownloadServer();
  DownloadServer(DownloadServer const&) = delete;
  DownloadServer& operator=(DownloadServer const&) = delete;

  // Paths without a route answer 404.
  void route(std::string const& target, CannedResponse response);
  // "http://127.0.0.1:<port>", or "https://..." with TLS
  std::string base_url() const;
  std::vector<SeenRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::test
