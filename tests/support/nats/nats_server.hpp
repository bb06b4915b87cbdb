// A nats-server of our own on loopback ports chosen at run time: JetStream, token
// authorization, a TCP and a WebSocket listener (each with or without TLS), monitoring.
#pragma once

#include "support/nats/pki.hpp"
#include "support/nats/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace norvel::test::nats {

struct ServerConfig {
  std::string token = "norvel-test-token";  // empty: no authorization
  bool jetstream = true;
  bool tcp_tls = false;      // the TCP listener requires TLS
  bool websocket = true;
  bool websocket_tls = true;
  std::optional<std::size_t> max_payload;
  // Written into the configuration as it is, e.g. users with permissions (then leave token empty).
  std::string extra;
};

// GET on a server's monitoring port, e.g. monitor_get(port, "/connz"); throws when it fails.
nlohmann::json monitor_get(std::uint16_t port, std::string const& path);

class NatsServer {
 public:
  // Starts at once; throws when the server is not ready within a few seconds. `pki` signs the
  // server certificate and must outlive the server; it may be null when no listener uses TLS.
  NatsServer(ServerConfig config, TestPki const* pki);
  ~NatsServer();
  NatsServer(NatsServer const&) = delete;
  NatsServer& operator=(NatsServer const&) = delete;

  // Kills the server (no goodbye to the clients) and waits for it to end.
  void stop();
  // Starts it again on the same ports, with the same JetStream store.
  void start();

  std::string tcp_url() const;        // nats://127.0.0.1:port, tls:// with tcp_tls
  std::string ws_url() const;         // ws:// or wss://127.0.0.1:port
  std::string monitor_url() const;    // http://127.0.0.1:port
  std::string const& token() const { return config_.token; }
  // GET on the monitoring endpoint, e.g. monitor("/connz"); throws when it fails.
  nlohmann::json monitor(std::string const& path) const;
  ServerConfig const& config() const { return config_; }
  // What the server logged since its last start.
  std::filesystem::path const& log_file() const { return log_; }

 private:
  void write_config();
  void launch();

  ServerConfig config_;
  TestPki const* pki_;
  TempDir dir_;
  std::filesystem::path conf_;
  std::filesystem::path log_;
  int starts_ = 0;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t ws_port_ = 0;
  std::uint16_t http_port_ = 0;
  struct Process;
  std::unique_ptr<Process> process_;
};

}  // namespace norvel::test::nats
