// How fast the program's RPC loop answers `ping`, against a minimal npm responder on the same
// nats-server and transport. One npm requester (the platform's side) asks both in alternating
// blocks; prints p50 and p99 of each and our ratio.
//   rpc_bench [requests per responder] [runtime worker threads]
// The program's runtime gets its default number of worker threads unless told otherwise.
#include "common/user_manager.hpp"
#include "nats_client/cloud_link.hpp"
#include "runtime/block_on.hpp"
#include "shell/logging/logging.hpp"
#include "support/nats/nats_server.hpp"
#include "support/nats/node_peer.hpp"
#include "support/nats/process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using norvel::test::nats::Child;
using norvel::test::nats::ChildStream;
using norvel::test::nats::OutputPipe;
using namespace std::chrono_literals;
using norvel::test::nats::find_program;
using norvel::test::nats::NatsServer;
using norvel::test::nats::NodePeer;
using norvel::test::nats::ServerConfig;

constexpr char const* secret = "RpcBenchSecret";

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto const i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

std::vector<std::string> node_args(std::string const& url, std::vector<std::string> rest) {
  std::vector<std::string> args{"NODE_NO_WARNINGS=1", find_program("node").string()};
  if (url.rfind("ws", 0) == 0) args.push_back("--experimental-websocket");
  args.push_back((NodePeer::peers_dir() / "rpc_bench.mjs").string());
  for (auto& a : rest) args.push_back(std::move(a));
  return args;
}

// The program's side: a cloud link signed in on `url`, serving from the runtime's threads.
struct Program {
  Program(std::string const& url, std::string const& token, norvel::runtime::Runtime::Options runtime)
      : rt(std::move(runtime)) {
    norvel::cloud::CloudLink::Options o;
    o.runtime = &rt;
    o.server_url = [url] { return url; };
    o.auth_token = [token] { return token; };
    o.connection_name = "rpc-bench-program";
    link = norvel::cloud::CloudLink::create(std::move(o));
    norvel::runtime::block_on(rt, norvel::common::set_user_record({"bench", {}, {}, {}, std::string(secret)}));
    norvel::runtime::block_on(rt, link->ensure_heartbeat_running(secret));
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto s = norvel::runtime::block_on(rt, link->session_state());
      if (s && s->rpc_task) break;
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the session did not start");
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Program() {
    norvel::runtime::block_on(rt, link->ensure_session_stopped());
    norvel::runtime::block_on(rt, norvel::common::clear_user_record());
  }
  norvel::runtime::Runtime rt;
  std::shared_ptr<norvel::cloud::CloudLink> link;
};

struct Latencies {
  std::vector<double> ours, npm;
};

Latencies measure(std::string const& url, std::string const& token, int requests,
                  norvel::runtime::Runtime::Options const& runtime) {
  Program program(url, token, runtime);
  asio::io_context io;
  OutputPipe responder_pipe;
  Child responder(find_program("env"), node_args(url, {"respond", url, token, "bench.npm.ping"}), ChildStream::null(),
                  ChildStream::descriptor(responder_pipe.write_end()), ChildStream::ours(), NodePeer::peers_dir());
  responder_pipe.close_write_end();
  asio::readable_pipe responder_out(io, responder_pipe.release_read_end());
  std::string ready;
  asio::read_until(responder_out, asio::dynamic_buffer(ready), '\n');
  if (ready != "ready\n") throw std::runtime_error("the npm responder did not start");

  std::string const ours_subject = fmt::format("user.{}.ping", secret);
  OutputPipe pipe;
  Child requester(find_program("env"),
                  node_args(url, {"measure", url, token, std::to_string(requests), ours_subject, "bench.npm.ping"}),
                  ChildStream::null(), ChildStream::descriptor(pipe.write_end()), ChildStream::ours(),
                  NodePeer::peers_dir());
  pipe.close_write_end();
  asio::readable_pipe out(io, pipe.release_read_end());
  std::string text;
  boost::system::error_code ec;
  asio::read(out, asio::dynamic_buffer(text), ec);
  if (requester.wait() != 0) throw std::runtime_error("the npm requester failed");
  responder.terminate();
  auto const j = nlohmann::json::parse(text);
  return {j[ours_subject].get<std::vector<double>>(), j["bench.npm.ping"].get<std::vector<double>>()};
}

}  // namespace

int main(int argc, char** argv) {
  int const requests = argc > 1 ? std::stoi(argv[1]) : 10000;
  norvel::runtime::Runtime::Options runtime;
  if (argc > 2) runtime.worker_threads = std::stoul(argv[2]);
  // The program's own log, as it runs: info level, the daily file behind its queue, in a
  // throw-away profile folder.
  char home_template[] = "/tmp/rpc-bench-XXXXXX";
  if (!mkdtemp(home_template)) {
    std::perror("rpc_bench: mkdtemp");
    return 2;
  }
  std::filesystem::path const home(home_template);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_DOCUMENTS_DIR");
  unsetenv("SPDLOG_LEVEL");
  struct RemoveHome {
    std::filesystem::path dir;
    ~RemoveHome() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_home{home};
  auto log = norvel::logging::init_logging();
  try {
    ServerConfig config;
    config.websocket_tls = false;
    NatsServer server(config, nullptr);
    fmt::print("{} ping requests to each responder, one nats-server on loopback; latencies in µs\n", requests);
    fmt::print("the program's runtime on {} worker threads\n", runtime.worker_threads);
    fmt::print("{:<8} {:>10} {:>10} {:>7} {:>10} {:>10} {:>7}\n", "scheme", "ours p50", "npm p50", "ratio",
               "ours p99", "npm p99", "ratio");
    bool met = true;
    for (auto const& url : {server.tcp_url(), server.ws_url()}) {
      auto const l = measure(url, server.token(), requests, runtime);
      auto const p50 = std::pair{percentile(l.ours, 0.5), percentile(l.npm, 0.5)};
      auto const p99 = std::pair{percentile(l.ours, 0.99), percentile(l.npm, 0.99)};
      met = met && p50.first <= p50.second && p99.first <= 2 * p99.second;
      fmt::print("{:<8} {:>10.0f} {:>10.0f} {:>6.2f}x {:>10.0f} {:>10.0f} {:>6.2f}x\n", url.substr(0, url.find(':')),
                 p50.first, p50.second, p50.first / p50.second, p99.first, p99.second, p99.first / p99.second);
    }
    fmt::print("{}\n", met ? "ours meets p50 <= 1.0x and p99 <= 2x" : "ours does NOT meet p50 <= 1.0x and p99 <= 2x");
    return met ? 0 : 1;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "rpc_bench: %s\n", e.what());
    return 2;
  }
}
