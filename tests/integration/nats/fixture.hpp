// A nats-server with a TLS WebSocket listener and token authorization, the npm client beside
// it, and the helpers the NATS integration tests share.
#pragma once

#include "nats/client.hpp"
#include "support/nats/event_log.hpp"
#include "support/nats/io_threads.hpp"
#include "support/nats/nats_server.hpp"
#include "support/nats/node_peer.hpp"
#include "support/nats/pki.hpp"
#include "support/nats/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace norvel::nats::test {

using namespace std::chrono_literals;
using norvel::test::nats::EventLog;
using norvel::test::nats::IoThreads;
using norvel::test::nats::NatsServer;
using norvel::test::nats::NodePeer;
using norvel::test::nats::ServerConfig;
using norvel::test::nats::TempDir;
using norvel::test::nats::TestPki;

// Timings short enough that reconnection takes milliseconds.
inline Options fast_options(std::string token) {
  // The waits grow between 20 ms and 200 ms, and zero jitter keeps them repeatable. The timeouts
  // measured in seconds are upper bounds that a healthy local server does not reach, so they do
  // not slow a passing test.
  Options o;
  o.name = "norvel-test";
  o.token = std::move(token);
  o.timing.connect_timeout = 3s;
  o.timing.reconnect_delay_min = 20ms;
  o.timing.reconnect_delay_max = 200ms;
  o.timing.reconnect_jitter = 0ms;
  o.timing.request_timeout = 5s;
  return o;
}

// The server, its certificates and the peer are static and serve the whole suite, so state left on
// the server by one test is seen by the next. Only io_ is new for each test.
class WssServer : public ::testing::Test {
 protected:
  // The order follows the dependencies: the certificates are written in the directory, the server
  // needs the certificates, and the peer needs the server's URL and token.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("norvel-nats-it");
    pki_ = std::make_unique<TestPki>(dir_->path());
    // The client trusts the test CA the way the product trusts the system store.
    ::setenv("SSL_CERT_FILE", pki_->ca_file().c_str(), 1);
    server_ = std::make_unique<NatsServer>(ServerConfig{}, pki_.get());
    peer_ = std::make_unique<NodePeer>(server_->tcp_url(), server_->token());
  }
  static void TearDownTestSuite() {
    // Released in reverse, so that the peer goes before its server and the directory goes last.
    peer_.reset();
    server_.reset();
    pki_.reset();
    dir_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }

  // An empty url means the suite's WebSocket listener. The Result is handed back unopened for
  // tests that expect a refusal.
  Result<Client> try_connect(Options options, std::string url = {}) {
    if (url.empty()) url = server_->ws_url();
    return io_.run(Client::connect(io_.executor(), url, std::move(options)));
  }
  Client connect(Options options, std::string url = {}) {
    auto c = try_connect(std::move(options), std::move(url));
    // A throw ends the test at once and GoogleTest reports it as a failure, so callers can use the
    // client without checking.
    if (!c) throw std::runtime_error("connect failed: " + c.error().message);
    return std::move(*c);
  }
  Client connect() { return connect(fast_options(server_->token())); }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return io_.run(std::move(aw));
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<TestPki> pki_;
  static inline std::unique_ptr<NatsServer> server_;
  static inline std::unique_ptr<NodePeer> peer_;
  // Clients run on this executor, so a client must not be kept beyond the test that made it.
  IoThreads io_{2};
};

}  // namespace norvel::nats::test
