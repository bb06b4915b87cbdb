// A nats-server with a TLS WebSocket listener and the npm client playing the platform beside it;
// cloud links connect to it over wss:// and trust the test CA through SSL_CERT_FILE.
#pragma once

#include "common/user_manager.hpp"
#include "nats_client/cloud_link.hpp"
#include "nats_client/session_commands.hpp"
#include "runtime/block_on.hpp"
#include "support/log_capture.hpp"
#include "support/nats/nats_server.hpp"
#include "support/nats/node_peer.hpp"
#include "support/nats/pki.hpp"
#include "support/nats/temp_dir.hpp"
#include "support/nats/wait.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace norvel::cloud::test {

using namespace std::chrono_literals;
using nlohmann::json;
using norvel::test::LogCapture;
using norvel::test::nats::NatsServer;
using norvel::test::nats::NodePeer;
using norvel::test::nats::ServerConfig;
using norvel::test::nats::TempDir;
using norvel::test::nats::TestPki;
using norvel::test::nats::wait_until;

// The events a link sends to its pages.
class PageEvents {
 public:
  PageEmitter emitter() {
    return [this](std::string_view event, json const& payload) -> Result<void> {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
      changed_.notify_all();
      return ok();
    };
  }
  std::vector<std::pair<std::string, json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json>> events_;
};

class CloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("norvel-cloud-it");
    pki_ = std::make_unique<TestPki>(dir_->path());
    ::setenv("SSL_CERT_FILE", pki_->ca_file().c_str(), 1);
    // Folders of the machine's own store would be read on every connect, for nothing.
    ::unsetenv("SSL_CERT_DIR");
    // Tool traces of the built-in tools land in a scratch configuration folder.
    ::setenv("XDG_CONFIG_HOME", (dir_->path() / "config").c_str(), 1);
    server_ = std::make_unique<NatsServer>(ServerConfig{}, pki_.get());
    peer_ = std::make_unique<NodePeer>(server_->tcp_url(), server_->token());
  }
  static void TearDownTestSuite() {
    peer_.reset();
    server_.reset();
    pki_.reset();
    dir_.reset();
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  void TearDown() override {
    for (auto& link : links_) runtime::block_on(rt_, link->ensure_session_stopped());
    runtime::block_on(rt_, common::clear_user_record());
  }

  CloudLink::Options options(std::string name, NatsServer const& server) {
    CloudLink::Options o;
    o.runtime = &rt_;
    o.connection_name = std::move(name);
    o.server_url = [url = server.ws_url()] { return url; };
    o.auth_token = [token = server.token()] { return token; };
    o.timing.heartbeat_interval = 150ms;
    o.timing.active_client_check_step = 1ms;
    o.timing.active_client_checks = 2000;
    o.timing.client.reconnect_delay_min = 20ms;
    o.timing.client.reconnect_delay_max = 200ms;
    o.timing.client.reconnect_jitter = 0ms;
    return o;
  }
  std::shared_ptr<CloudLink> make_link(CloudLink::Options o) {
    links_.push_back(CloudLink::create(std::move(o)));
    return links_.back();
  }
  std::shared_ptr<CloudLink> make_link(std::string name = "norvel-cloud-a") {
    return make_link(options(std::move(name), *server_));
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return runtime::block_on(rt_, std::move(aw));
  }
  void sign_in(std::shared_ptr<CloudLink> const& link, std::string secret, std::string user = "u1") {
    run(set_current_user(link, {std::move(user), std::string("ann"), std::string("tok-1"), std::nullopt,
                                std::move(secret)}));
  }
  // A session's start (a TLS handshake and its on-connect steps, sanitized) was seen to take 12 s on
  // a crowded machine; the waits end as soon as their condition holds.
  static constexpr std::chrono::milliseconds step_limit = 60s;
  bool wait_running(std::shared_ptr<CloudLink> const& link, std::chrono::milliseconds timeout = step_limit) {
    return wait_until(timeout, [&] {
      auto s = run(link->session_state());
      return s && s->running && s->rpc_task && s->heartbeat_task && s->force_logout_task;
    });
  }
  bool wait_log(LogCapture const& log, std::string const& line, std::chrono::milliseconds timeout = step_limit) {
    return wait_until(timeout, [&] { return log.contains(line); });
  }
  static std::size_t count_lines(LogCapture const& log, std::string const& needle) {
    std::size_t n = 0;
    for (auto const& l : log.lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  // The platform's request; the reply's text, or the peer's error.
  static json request(std::string const& subject, std::string const& data = "") {
    return peer_->call({{"op", "request"}, {"subject", subject}, {"data", data}, {"timeout", 5000}});
  }
  // The connection the server knows under `name`, with its subscriptions.
  static json connection(std::string const& name) {
    auto const connz = server_->monitor("/connz?subs=1");
    for (auto const& c : connz.value("connections", json::array()))
      if (c.value("name", "") == name) return c;
    return nullptr;
  }

  // Waits until the server lists `subject` among the subscriptions of the connection `name`: a
  // session's tasks exist before their SUB lines have reached the server.
  static bool wait_subscribed(std::string const& name, std::string const& subject,
                              std::chrono::milliseconds timeout = step_limit) {
    return wait_until(timeout, [&] {
      auto const conn = connection(name);
      if (!conn.is_object()) return false;
      for (auto const& s : conn.value("subscriptions_list", json::array()))
        if (s == subject) return true;
      return false;
    });
  }

  // The JSON form python3 writes for the text: members sorted, no spaces, text unescaped.
  static std::string python_canonical(std::string const& text) {
    auto const file = dir_->path() / "oracle-input.json";
    std::ofstream(file, std::ios::binary) << text;
    std::string const cmd =
        "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1],encoding=\"utf-8\")),"
        "sort_keys=True,separators=(\",\",\":\"),ensure_ascii=False))' " +
        file.string();
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<TestPki> pki_;
  static inline std::unique_ptr<NatsServer> server_;
  static inline std::unique_ptr<NodePeer> peer_;
  runtime::Runtime rt_{[] {
    runtime::Runtime::Options o;
    o.worker_threads = 3;
    return o;
  }()};
  std::vector<std::shared_ptr<CloudLink>> links_;
};

}  // namespace norvel::cloud::test
