// The whole program, headless with its test bridge, against a nats-server of its own reached
// over wss:// with a test CA; the npm client plays the platform.
#pragma once

#include "integration/app/page_client.hpp"
#include "integration/shell/program_fixture.hpp"
#include "support/nats/nats_server.hpp"
#include "support/nats/node_peer.hpp"
#include "support/nats/pki.hpp"
#include "support/nats/temp_dir.hpp"
#include "support/nats/wait.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace norvel::test {

using namespace std::chrono_literals;

// A loopback port nobody serves: the update checks of a run go there unless a test serves them.
inline constexpr char const* closed_update_server = "http://127.0.0.1:9";

inline void write_file(fs::path const& file, std::string const& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Whether the process still runs: gone from /proc, or a zombie nobody has reaped yet, is not.
inline bool process_alive(int pid) {
  std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto const close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// A run whose start-up reaches nothing beyond loopback: its configuration names `nats_url` and
// `api_base_url`, its runtimes folder holds only an (empty) Python folder, no runtime can be
// downloaded (so the start-up gate shows "main" at once), and its update server is closed.
inline ProgramOptions quiet_program(fs::path const& home, std::string const& nats_url = "ws://127.0.0.1:9",
                                    std::string const& api_base_url = "http://127.0.0.1:9/") {
  write_file(home / "config" / "norvel_desktop_cn" / "app_config.json",
             nlohmann::json{{"nats_url", nats_url}, {"api_base_url", api_base_url}}.dump(2));
  fs::create_directories(home / "runtimes" / "uv-python" / "cpython-3.11-app-test");
  nlohmann::json hosts = nlohmann::json::object();
  for (auto name : {"github_releases", "github_proxy_a", "github_proxy_b", "github_proxy_c", "nodejs_official",
                    "npm_mirror_cdn", "university_mirror", "cloud_vendor_mirror", "maker_storage"})
    hosts[name] = "";
  write_file(home / "no-sources.json", nlohmann::json{{"hosts", hosts}}.dump());
  ProgramOptions options;
  options.home = home;
  options.env = {{"NORVEL_RUNTIMES_DIR", (home / "runtimes").string()},
                 {"NORVEL_RUNTIME_SOURCES", (home / "no-sources.json").string()},
                 {"NORVEL_UPDATER_ENDPOINT", closed_update_server}};
  return options;
}

// The port of the program's test bridge, from its start-up line.
inline unsigned short bridge_port(Program& program) {
  auto const port = program.bridge_port();
  if (port == 0) throw std::runtime_error("the program did not start its bridge: " + program.err_text());
  return port;
}

using nlohmann::json;
using nats::NatsServer;
using nats::NodePeer;
using nats::ServerConfig;
using nats::TempDir;
using nats::TestPki;
using nats::wait_until;

class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("norvel-app-it");
    pki_ = std::make_unique<TestPki>(dir_->path());
    server_ = std::make_unique<NatsServer>(ServerConfig{}, pki_.get());
    peer_ = std::make_unique<NodePeer>(server_->tcp_url(), server_->token());
  }
  static void TearDownTestSuite() {
    peer_.reset();
    server_.reset();
    pki_.reset();
    dir_.reset();
  }

  void TearDown() override {
    program_.reset();
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  // Starts the program with a home of its own whose configuration names the test's NATS server
  // and `api_base_url` (see quiet_program for the rest).
  PageClient& start(std::string const& api_base_url = "http://127.0.0.1:9/") {
    home_ = fresh_dir();
    api_base_url_ = api_base_url;
    python_dir_ = home_ / "runtimes" / "uv-python" / "cpython-3.11-app-test";
    return launch();
  }

  // Starts the program again in the home of the last start, once the earlier run has ended.
  PageClient& launch() {
    page_.reset();
    program_.reset();
    ProgramOptions options = quiet_program(home_, server_->ws_url(), api_base_url_);
    options.env.merge(std::map<std::string, std::string>{{"SSL_CERT_FILE", pki_->ca_file().string()},
                                                         {"NATS_TOKEN", server_->token()}});
    program_ = std::make_unique<Program>(std::move(options));
    port_ = bridge_port(*program_);
    page_ = std::make_unique<PageClient>(port_, "main");
    return *page_;
  }

  // The test bridge's port of the running program.
  unsigned short port() const { return port_; }

  static void write(fs::path const& file, std::string const& text) { write_file(file, text); }

  // The platform's request on a subject: the reply's text, or none when nobody answered in time.
  static std::optional<std::string> request(std::string const& subject, json const& data = "",
                                            int timeout_ms = 5000) {
    auto reply = peer_->call({{"op", "request"},
                              {"subject", subject},
                              {"data", data.is_string() ? data.get<std::string>() : data.dump()},
                              {"timeout", timeout_ms}},
                             std::chrono::milliseconds(timeout_ms + 5000));
    if (!reply.value("ok", false)) return std::nullopt;
    return reply["data"].get<std::string>();
  }

  // The reply to a tool call as the platform sends it.
  static json call_tool(std::string const& secret, std::string const& tool, json arguments, int timeout_ms = 60000) {
    auto reply = request("user." + secret + ".call_tool", json{{"tool_name", tool}, {"arguments", arguments}},
                         timeout_ms);
    if (!reply) return nullptr;
    return json::parse(*reply);
  }

  // The text of a tool's output object.
  static std::string tool_text(json const& reply) {
    if (!reply.is_object() || !reply.contains("content")) return reply.dump();
    return reply["content"][0]["text"].get<std::string>();
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<TestPki> pki_;
  static inline std::unique_ptr<NatsServer> server_;
  static inline std::unique_ptr<NodePeer> peer_;
  fs::path home_;
  fs::path python_dir_;
  std::string api_base_url_ = "http://127.0.0.1:9/";
  std::unique_ptr<Program> program_;
  std::unique_ptr<PageClient> page_;
  unsigned short port_ = 0;
};

}  // namespace norvel::test
