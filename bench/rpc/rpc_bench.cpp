// How fast the program answers `ping`, against a minimal npm responder, each serving over the
// same transport of one nats-server: nats:// and wss://, side by side in one run. The program
// is the real one, headless: started in a throw-away home with its configuration naming the
// server, signed in through its test bridge as the main page would sign it in, serving from its
// own runtime and writing its own log. One npm requester (the platform's side, on nats://) asks
// both responders in alternating blocks; each run prints p50 and p99 of each and our ratio, and
// the medians over the runs close the table.
//   rpc_bench [--program PATH] [--runs N] [--requests N]
// The program must be built with the test bridge; one command builds both and runs, after
// scripts/setup: scripts/bench rpc
#include "integration/app/page_client.hpp"
#include "support/nats/nats_server.hpp"
#include "support/nats/node_peer.hpp"
#include "support/nats/pki.hpp"
#include "support/nats/process.hpp"
#include "support/nats/temp_dir.hpp"
#include "bench/figures.hpp"
#include "support/nats/wait.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using norvel::bench::percentile;
using norvel::bench::median;
using norvel::bench::load_average;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvel::test::PageClient;
using norvel::test::nats::Child;
using norvel::test::nats::ChildStream;
using norvel::test::nats::find_program;
using norvel::test::nats::NatsServer;
using norvel::test::nats::NodePeer;
using norvel::test::nats::OutputPipe;
using norvel::test::nats::ServerConfig;
using norvel::test::nats::TempDir;
using norvel::test::nats::TestPki;
using norvel::test::nats::wait_until;

constexpr char const* secret = "RpcBenchSecret";

void write_file(fs::path const& file, std::string const& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Reads a child's standard output line by line.
class Lines {
 public:
  explicit Lines(OutputPipe& pipe) : out_(io_, pipe.release_read_end()) {}
  // The next line holding `needle`, or none once the stream ends.
  std::optional<std::string> until(std::string_view needle) {
    for (;;) {
      boost::system::error_code ec;
      auto const n = asio::read_until(out_, asio::dynamic_buffer(buffer_), '\n', ec);
      if (ec) return std::nullopt;
      auto line = buffer_.substr(0, n);
      buffer_.erase(0, n);
      if (line.find(needle) != std::string::npos) return line;
    }
  }
  std::string rest() {
    boost::system::error_code ec;
    asio::read(out_, asio::dynamic_buffer(buffer_), ec);
    return std::move(buffer_);
  }

 private:
  asio::io_context io_;
  asio::readable_pipe out_;
  std::string buffer_;
};

std::vector<std::string> node_args(std::string const& url, std::vector<std::string> rest, fs::path const& ca) {
  std::vector<std::string> args{"NODE_NO_WARNINGS=1", "NODE_EXTRA_CA_CERTS=" + ca.string(), find_program("node").string()};
  if (url.rfind("ws", 0) == 0) args.push_back("--experimental-websocket");
  args.push_back((NodePeer::peers_dir() / "rpc_bench.mjs").string());
  for (auto& a : rest) args.push_back(std::move(a));
  return args;
}

// The real program, headless, signed in on `nats_url`; it runs until this goes.
class Program {
 public:
  Program(fs::path const& exe, std::string const& nats_url, NatsServer const& server, fs::path const& ca)
      : home_("rpc-bench-home") {
    auto const home = home_.path();
    write_file(home / "config" / "norvel_desktop_cn" / "app_config.json",
               nlohmann::json{{"nats_url", nats_url}, {"api_base_url", "http://127.0.0.1:9/"}}.dump(2));
    // An (empty) Python of its own and no download sources: the start-up gate shows main at once.
    fs::create_directories(home / "runtimes" / "uv-python" / "cpython-3.11-bench");
    nlohmann::json hosts = nlohmann::json::object();
    for (auto name : {"github_releases", "github_proxy_a", "github_proxy_b", "github_proxy_c", "nodejs_official",
                      "npm_mirror_cdn", "university_mirror", "cloud_vendor_mirror", "maker_storage"})
      hosts[name] = "";
    write_file(home / "no-sources.json", nlohmann::json{{"hosts", hosts}}.dump());
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> args{"HOME=" + home.string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                  "NORVEL_RUNTIMES_DIR=" + (home / "runtimes").string(),
                                  "NORVEL_RUNTIME_SOURCES=" + (home / "no-sources.json").string(),
                                  "NORVEL_UPDATER_ENDPOINT=http://127.0.0.1:9",
                                  "SSL_CERT_FILE=" + ca.string(),
                                  "NATS_TOKEN=" + server.token(),
                                  exe.string(),
                                  "--headless",
                                  "--test-bridge"};
    // Its output goes to a file, which nothing has to keep draining while it serves.
    auto const out = home / "stdout.txt";
    child_.emplace(find_program("env"), args, ChildStream::null(), ChildStream::to_file(out),
                   ChildStream::to_file(home / "stderr.txt"));
    std::string const prefix = "[TestBridge] listening on http://127.0.0.1:";
    std::string line;
    bool const bridged = wait_until(60s, [&] {
      std::ifstream in(out);
      while (std::getline(in, line))
        if (line.find(prefix) != std::string::npos) return true;
      return !child_->running();
    });
    if (!bridged || line.find(prefix) == std::string::npos)
      throw std::runtime_error("the program did not start its test bridge: was it built with -DNORVEL_TEST_BRIDGE=ON?");
    auto const port = static_cast<unsigned short>(std::stoi(line.substr(line.find(prefix) + prefix.size())));
    page_ = std::make_unique<PageClient>(port, "main");
    auto const set = page_->invoke("set_current_user", {{"userId", "u-bench"},
                                                        {"username", "bench"},
                                                        {"token", "tok-bench"},
                                                        {"email", nullptr},
                                                        {"natsSecret", secret}});
    if (!set.value("ok", false)) throw std::runtime_error("set_current_user failed: " + set.dump());
    // Serving once the server lists the program's subscription to its RPC subject.
    bool const subscribed = wait_until(60s, [&] {
      auto const connz = server.monitor("/connz?subs=1");
      for (auto const& c : connz.value("connections", nlohmann::json::array()))
        for (auto const& s : c.value("subscriptions_list", nlohmann::json::array()))
          if (s == fmt::format("user.{}.*", secret)) return true;
      return false;
    });
    if (!subscribed) throw std::runtime_error("the program's session did not start on " + nats_url);
  }
  ~Program() {
    page_.reset();
    if (child_) child_->terminate();
  }

 private:
  TempDir home_;
  std::optional<Child> child_;
  std::unique_ptr<PageClient> page_;
};

// A minimal npm responder on `url`, answering until this goes.
class NpmResponder {
 public:
  NpmResponder(std::string const& url, std::string const& token, std::string const& subject, fs::path const& ca) {
    OutputPipe out;
    child_.emplace(find_program("env"), node_args(url, {"respond", url, token, subject}, ca), ChildStream::null(),
                   ChildStream::descriptor(out.write_end()), ChildStream::ours(), NodePeer::peers_dir());
    out.close_write_end();
    lines_ = std::make_unique<Lines>(out);
    if (!lines_->until("ready")) throw std::runtime_error("the npm responder did not start on " + url);
  }
  ~NpmResponder() { child_->terminate(); }

 private:
  std::optional<Child> child_;
  std::unique_ptr<Lines> lines_;
};

struct Run {
  std::vector<double> ours, npm;
};

Run measure(std::string const& requester_url, std::string const& token, int requests, fs::path const& ca) {
  std::string const ours_subject = fmt::format("user.{}.ping", secret);
  OutputPipe pipe;
  Child requester(find_program("env"),
                  node_args(requester_url, {"measure", requester_url, token, std::to_string(requests), ours_subject,
                                            "bench.npm.ping"},
                            ca),
                  ChildStream::null(), ChildStream::descriptor(pipe.write_end()), ChildStream::ours(),
                  NodePeer::peers_dir());
  pipe.close_write_end();
  Lines out(pipe);
  auto const text = out.rest();
  if (requester.wait() != 0) throw std::runtime_error("the npm requester failed");
  auto const j = nlohmann::json::parse(text);
  return {j[ours_subject].get<std::vector<double>>(), j["bench.npm.ping"].get<std::vector<double>>()};
}

struct Options {
  fs::path program = NORVEL_PROGRAM;
  int runs = 5;
  int requests = 5000;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view const flag = argv[i];
    if (flag == "--program") o.program = argv[i + 1];
    else if (flag == "--runs") o.runs = std::stoi(argv[i + 1]);
    else if (flag == "--requests") o.requests = std::stoi(argv[i + 1]);
    else throw std::runtime_error("unknown option " + std::string(flag));
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto const o = parse(argc, argv);
    TempDir dir("rpc-bench");
    TestPki pki(dir.path());
    ServerConfig config;  // plain TCP and a TLS WebSocket listener
    NatsServer server(config, &pki);
    fmt::print("the program ({}) against a minimal npm responder, {} ping requests each per run, {} runs;\n",
               o.program.string(), o.requests, o.runs);
    fmt::print("one nats-server on loopback, the requester on nats://; latencies in µs; load {}\n", load_average());
    bool met = true;
    for (auto const& url : {server.tcp_url(), server.ws_url()}) {
      auto const scheme = url.substr(0, url.find(':'));
      Program program(o.program, url, server, pki.ca_file());
      NpmResponder responder(url, server.token(), "bench.npm.ping", pki.ca_file());
      fmt::print("\n{:<8} {:>4} {:>10} {:>10} {:>7} {:>10} {:>10} {:>7}\n", scheme, "run", "ours p50", "npm p50", "ratio",
                 "ours p99", "npm p99", "ratio");
      std::vector<double> ours50, npm50, ours99, npm99, r50, r99;
      for (int run = 1; run <= o.runs; ++run) {
        auto const l = measure(server.tcp_url(), server.token(), o.requests, pki.ca_file());
        ours50.push_back(percentile(l.ours, 0.5));
        npm50.push_back(percentile(l.npm, 0.5));
        ours99.push_back(percentile(l.ours, 0.99));
        npm99.push_back(percentile(l.npm, 0.99));
        r50.push_back(ours50.back() / npm50.back());
        r99.push_back(ours99.back() / npm99.back());
        fmt::print("{:<8} {:>4} {:>10.0f} {:>10.0f} {:>6.2f}x {:>10.0f} {:>10.0f} {:>6.2f}x\n", scheme, run,
                   ours50.back(), npm50.back(), r50.back(), ours99.back(), npm99.back(), r99.back());
      }
      auto const m50 = median(r50), m99 = median(r99);
      fmt::print("{:<8} {:>4} {:>10.0f} {:>10.0f} {:>6.2f}x {:>10.0f} {:>10.0f} {:>6.2f}x  (ratio spread p50 {:.2f}-{:.2f}x)\n",
                 scheme, "med", median(ours50), median(npm50), m50, median(ours99), median(npm99), m99,
                 *std::min_element(r50.begin(), r50.end()), *std::max_element(r50.begin(), r50.end()));
      met = met && m50 <= 1.0 && m99 <= 2.0;
    }
    fmt::print("\nload {}\n{}\n", load_average(),
               met ? "the program meets p50 <= 1.0x and p99 <= 2x (medians of the runs)"
                   : "the program does NOT meet p50 <= 1.0x and p99 <= 2x (medians of the runs)");
    return met ? 0 : 1;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "rpc_bench: %s\n", e.what());
    return 2;
  }
}
