// The loopback page bridge of test builds: serves the embedded pages over HTTP on 127.0.0.1 and
// carries the page bridge over a WebSocket, so a browser or a test client can drive the host.
#pragma once

#include "shell/app_handle.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace norvel::shell {

// Pages are served with window.__NORVEL_HOST__ injected into HTML (transport "ws"); the query
// parameter "__label" picks the window label the page speaks for (default "main"). The
// WebSocket at /__bridge is accepted only with the bridge's own Origin, and every message still
// carries the page secret.
class TestBridge {
 public:
  // Listens on 127.0.0.1 at a port the system picks.
  static Result<std::unique_ptr<TestBridge>> start(AppHandle app);
  ~TestBridge();
  TestBridge(TestBridge const&) = delete;
  TestBridge& operator=(TestBridge const&) = delete;

  std::uint16_t port() const;
  std::string origin() const;
  // Closes the listener and every connection, then joins the bridge's thread. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit TestBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::shell
