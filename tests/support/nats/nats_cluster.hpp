// A cluster of nats-servers on loopback ports chosen at run time, each with JetStream, token
// authorization, a plain TCP listener and a TLS WebSocket listener; any node can be killed and
// started again on its ports.
#pragma once

#include "support/nats/pki.hpp"
#include "support/nats/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvel::test::nats {

class NatsCluster {
 public:
  // Starts every node and waits until the cluster has formed (routes between all nodes and a
  // JetStream meta leader); throws when it does not within the limit.
  NatsCluster(std::size_t nodes, std::string token, TestPki const* pki);
  ~NatsCluster();
  NatsCluster(NatsCluster const&) = delete;
  NatsCluster& operator=(NatsCluster const&) = delete;

  std::size_t size() const { return nodes_.size(); }
  // Kills the node (no goodbye to its clients or routes) and waits for it to end.
  void stop(std::size_t node);
  // Starts the node again on its ports with its JetStream store.
  void start(std::size_t node);
  // Stops the node's process where it is (SIGSTOP): its sockets stay open and nothing answers.
  void freeze(std::size_t node);
  void thaw(std::size_t node);
  // The node's process is stopped.
  bool frozen(std::size_t node) const;
  bool running(std::size_t node) const;

  std::string tcp_url(std::size_t node) const;  // nats://127.0.0.1:port
  std::string ws_url(std::size_t node) const;   // wss://127.0.0.1:port
  std::string const& token() const { return token_; }
  nlohmann::json monitor(std::size_t node, std::string const& path) const;

  // Every running node routes to every other running one and knows the JetStream meta leader.
  bool formed() const;
  bool wait_formed(std::chrono::milliseconds timeout) const;
  // The running node that lists a client connection named `name`.
  std::optional<std::size_t> node_of(std::string const& name) const;

 private:
  struct Node;
  void write_config(std::size_t node) const;

  std::string token_;
  TestPki const* pki_;
  TempDir dir_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace norvel::test::nats
