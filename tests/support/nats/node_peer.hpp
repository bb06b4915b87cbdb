// The npm NATS client as an independent peer, driven line by line over its standard streams.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace norvel::test::nats {

class NodePeer {
 public:
  // Connects to `url` (nats:// or ws(s)://) with `token`; `ca_file` is trusted for TLS. Throws
  // when the peer cannot start or connect within a few seconds.
  NodePeer(std::string const& url, std::string const& token, std::filesystem::path const& ca_file = {});
  ~NodePeer();
  NodePeer(NodePeer const&) = delete;
  NodePeer& operator=(NodePeer const&) = delete;

  // Sends a command ({"op": ...}) and returns its answer ({"ok": ...}); throws after `timeout`.
  nlohmann::json call(nlohmann::json command, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Subscribes and returns the id under which its messages arrive.
  int subscribe(std::string const& subject);
  // The next message of subscription `sub`, or none when `timeout` passes first.
  std::optional<nlohmann::json> next_message(int sub, std::chrono::milliseconds timeout);

  // Where the peer programs live; checked so a missing `npm ci` gives a clear failure.
  static std::filesystem::path peers_dir();

 private:
  void read_lines();
  void shutdown();
  std::optional<nlohmann::json> take(std::function<bool(nlohmann::json const&)> const& match,
                                     std::chrono::milliseconds timeout);

  struct Process;
  std::unique_ptr<Process> process_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<nlohmann::json> lines_;
  bool ended_ = false;
  int next_id_ = 1;
};

}  // namespace norvel::test::nats
