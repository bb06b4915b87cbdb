// How fast the program answers `ping`, against a minimal npm responder, each serving over the
// same transport of one nats-server: nats:// and wss://, side by side in one run. The program
// is the real one, headless unless told otherwise: started in a throw-away home with its configuration naming the
// server, signed in through its test bridge as the main page would sign it in, serving from its
// own runtime and writing its own log. One npm requester (the platform's side, on nats://) asks
// both responders in alternating blocks; each run prints p50 and p99 of each and our ratio, and
// the medians over the runs close the table.
//   rpc_bench [--program PATH] [--runs N] [--requests N] [--windowed] [--flood SECONDS]
// With --windowed the program runs as on a desktop, its windows on an X display and a session
// bus the bench starts itself (Xvfb, dbus-daemon), instead of headless.
// With --flood SECONDS it measures instead what floods cost the program: a server that sends
// nothing but -ERR lines, and a platform that sends kill_session_commands with 20,000 session
// ids or call_tool as fast as the server takes them, each for SECONDS; it prints how much the
// log grew and how far the resident memory rose above its level before the flood, against
// 20 MB of log a minute and 64 MiB.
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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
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

// An X display and a session bus of the bench's own, for the program with its windows.
class Desktop {
 public:
  Desktop() {
    xvfb_ = start({find_program("Xvfb").string(), "-displayfd", "1", "-screen", "0", "1600x1200x24", "-nolisten",
                   "tcp", "-noreset"},
                  display_);
    display_ = ":" + display_;
    bus_ = start({"DISPLAY=" + display_, find_program("dbus-daemon").string(), "--session", "--nofork",
                  "--nopidfile", "--print-address=1"},
                 bus_address_);
  }
  // What the program's environment needs to show its windows here.
  std::vector<std::string> environment() const {
    return {"DISPLAY=" + display_, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "DBUS_SESSION_BUS_ADDRESS=" + bus_address_};
  }

 private:
  // Started through env; the first line it prints goes to `reported`.
  static std::unique_ptr<Child> start(std::vector<std::string> args, std::string& reported) {
    OutputPipe out;
    auto child = std::make_unique<Child>(find_program("env"), args, ChildStream::null(),
                                         ChildStream::descriptor(out.write_end()), ChildStream::null());
    out.close_write_end();
    Lines lines(out);
    auto line = lines.until("");
    if (!line) throw std::runtime_error("cannot start " + args.front());
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    reported = *line;
    return child;
  }

  std::string display_, bus_address_;
  std::unique_ptr<Child> xvfb_, bus_;
};

// How the program is started: headless, or with its windows on `desktop`.
struct Launch {
  fs::path exe;
  Desktop const* desktop = nullptr;
};

// The real program, signed in on `nats_url`; it runs until this goes.
class Program {
 public:
  Program(Launch const& launch, std::string const& nats_url, NatsServer const& server, fs::path const& ca)
      : Program(launch, nats_url, server.token(), ca) {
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
  // Signed in on `nats_url`, whatever answers there.
  Program(Launch const& launch, std::string const& nats_url, std::string const& token, fs::path const& ca)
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
                                  "NATS_TOKEN=" + token};
    if (launch.desktop)
      for (auto& e : launch.desktop->environment()) args.push_back(std::move(e));
    args.push_back(launch.exe.string());
    if (!launch.desktop) args.push_back("--headless");
    args.push_back("--test-bridge");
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
  }

  // Its resident memory now, in bytes.
  std::size_t resident() const {
    std::ifstream in(fmt::format("/proc/{}/status", child_->pid()));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
  }
  // The bytes of every log file in its home.
  std::uintmax_t log_bytes() const {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      // The daily files are named <name>.log.<UTC date>.
      if (it->is_regular_file(ec) && it->path().filename().string().find(".log") != std::string::npos)
        total += it->file_size(ec);
    return total;
  }
  bool running() { return child_->running(); }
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

// A server that greets, answers PINGs and, once armed, sends nothing else but -ERR lines, as
// fast as the client reads them, on every connection, until it goes.
class ErrorFloodServer {
 public:
  ErrorFloodServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ErrorFloodServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  void arm() { armed_ = true; }
  std::size_t connections() const { return connections_; }
  std::uint64_t sent() const { return sent_; }

 private:
  using Socket = std::shared_ptr<asio::ip::tcp::socket>;
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
      ++connections_;
      auto state = std::make_shared<std::size_t>(0);  // PONGs owed
      asio::co_spawn(io_, read(socket, state), asio::detached);
      asio::co_spawn(io_, write(socket, state), asio::detached);
    }
  }
  // Counts the client's PINGs, its handshake's included.
  static asio::awaitable<void> read(Socket socket, std::shared_ptr<std::size_t> owed) {
    std::string tail;
    char buf[16384];
    for (;;) {
      auto const n = co_await socket->async_read_some(asio::buffer(buf), asio::use_awaitable);
      tail.append(buf, n);
      for (auto at = tail.find("PING\r\n"); at != std::string::npos; at = tail.find("PING\r\n")) {
        ++*owed;
        tail.erase(0, at + 6);
      }
      if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    }
  }
  asio::awaitable<void> write(Socket socket, std::shared_ptr<std::size_t> owed) {
    std::string const info = R"(INFO {"server_id":"FLOOD","proto":1,"headers":true,"max_payload":1048576})"
                             "\r\n";
    co_await asio::async_write(*socket, asio::buffer(info), asio::use_awaitable);
    std::string errors;
    while (errors.size() < 64 * 1024) errors += "-ERR 'Permissions Violation for Publish to \"user.flood.reply\"'\r\n";
    asio::steady_timer idle(io_);
    for (;;) {
      std::string block;
      for (; *owed > 0; --*owed) block += "PONG\r\n";
      if (armed_) block += errors;
      if (block.empty()) {
        idle.expires_after(10ms);
        co_await idle.async_wait(asio::use_awaitable);
        continue;
      }
      co_await asio::async_write(*socket, asio::buffer(block), asio::use_awaitable);
      sent_ += block.size();
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> armed_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// The program's log growth and memory rise over `seconds` from now, sampling its memory every
// 100 ms while `flood` runs (it returns at the flood's end).
struct FloodCost {
  std::uintmax_t log_growth = 0;
  std::size_t resident_before = 0, resident_peak = 0;
};

template <class Flood>
FloodCost cost_of(Program& program, Flood flood) {
  FloodCost cost;
  auto const log_before = program.log_bytes();
  cost.resident_before = cost.resident_peak = program.resident();
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      cost.resident_peak = std::max(cost.resident_peak, program.resident());
      std::this_thread::sleep_for(100ms);
    }
  });
  flood();
  // What was queued reaches the file.
  std::this_thread::sleep_for(3s);
  done = true;
  sampler.join();
  cost.log_growth = program.log_bytes() - log_before;
  if (!program.running()) throw std::runtime_error("the program ended during the flood");
  return cost;
}

struct Options {
  fs::path program = NORVEL_PROGRAM;
  int runs = 5;
  int requests = 5000;
  int flood_seconds = 0;
  bool windowed = false;
};

// The program's description for the table: where it is and how it runs.
std::string described(Options const& o) {
  return fmt::format("{}, {}", o.program.string(), o.windowed ? "with its windows on an X display of its own" : "headless");
}

int floods(Options const& o) {
  TempDir dir("rpc-flood");
  TestPki pki(dir.path());
  ServerConfig config;
  NatsServer server(config, &pki);
  std::optional<Desktop> desktop;
  if (o.windowed) desktop.emplace();
  Launch const launch{o.program, desktop ? &*desktop : nullptr};
  fmt::print("the program ({}) under floods of {} s each; load {}\n", described(o), o.flood_seconds,
             load_average());
  fmt::print("\n{:<24} {:>14} {:>12} {:>12} {:>12} {:>10}\n", "flood", "sent", "log MB", "MB/min", "RSS MiB",
             "rise MiB");
  double const minutes = o.flood_seconds / 60.0;
  bool met = true;
  auto report = [&](std::string const& what, std::string const& sent, FloodCost const& c) {
    double const log_mb = static_cast<double>(c.log_growth) / 1e6;
    double const rise = (static_cast<double>(c.resident_peak) - static_cast<double>(c.resident_before)) / (1 << 20);
    fmt::print("{:<24} {:>14} {:>12.2f} {:>12.2f} {:>12.0f} {:>10.1f}\n", what, sent, log_mb, log_mb / minutes,
               static_cast<double>(c.resident_before) / (1 << 20), rise);
    met = met && log_mb / minutes < 20 && rise < 64;
  };
  {
    ErrorFloodServer errors;
    Program program(launch, errors.url(), server.token(), pki.ca_file());
    if (!wait_until(60s, [&] { return errors.connections() > 0; }))
      throw std::runtime_error("the program did not connect to the flooding server");
    std::this_thread::sleep_for(2s);
    auto const c = cost_of(program, [&] {
      errors.arm();
      std::this_thread::sleep_for(std::chrono::seconds(o.flood_seconds));
    });
    report("-ERR lines", fmt::format("{:.0f} MB", static_cast<double>(errors.sent()) / 1e6), c);
  }
  struct Platform {
    std::string what, method;
    std::string payload;
  };
  std::string ids;
  for (int i = 0; i < 20'000; ++i) ids += fmt::format("{}\"sess-{:030d}\"", i ? "," : "", i);
  std::vector<Platform> const platforms = {
      {"kill_session_commands", "kill_session_commands", "{\"session_ids\":[" + ids + "]}"},
      {"call_tool", "call_tool", R"({"tool_name":"flood_tool_that_is_not_there","arguments":{"path":"/tmp/x"}})"},
  };
  for (auto const& p : platforms) {
    Program program(launch, server.tcp_url(), server, pki.ca_file());
    auto const file = dir.path() / (p.method + ".json");
    write_file(file, p.payload);
    std::string result;
    auto const c = cost_of(program, [&] {
      OutputPipe pipe;
      Child flooder(find_program("env"),
                    node_args(server.tcp_url(),
                              {"flood", server.tcp_url(), server.token(), fmt::format("user.{}.{}", secret, p.method),
                               std::to_string(o.flood_seconds), file.string()},
                              pki.ca_file()),
                    ChildStream::null(), ChildStream::descriptor(pipe.write_end()), ChildStream::ours(),
                    NodePeer::peers_dir());
      pipe.close_write_end();
      Lines out(pipe);
      result = out.rest();
      if (flooder.wait() != 0) throw std::runtime_error("the npm flooder failed");
    });
    auto const j = nlohmann::json::parse(result);
    report(p.what, fmt::format("{} ({} answered)", j.value("sent", 0), j.value("replies", 0)), c);
  }
  fmt::print("\nload {}\n{}\n", load_average(),
             met ? "every flood stays under 20 MB of log a minute and 64 MiB of memory"
                 : "a flood does NOT stay under 20 MB of log a minute and 64 MiB of memory");
  return met ? 0 : 1;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view const flag = argv[i];
    if (flag == "--windowed") {
      o.windowed = true;
      continue;
    }
    if (i + 1 >= argc) throw std::runtime_error("option " + std::string(flag) + " wants a value");
    std::string const value = argv[++i];
    if (flag == "--program") o.program = value;
    else if (flag == "--runs") o.runs = std::stoi(value);
    else if (flag == "--requests") o.requests = std::stoi(value);
    else if (flag == "--flood") o.flood_seconds = std::stoi(value);
    else throw std::runtime_error("unknown option " + std::string(flag));
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto const o = parse(argc, argv);
    if (o.flood_seconds > 0) return floods(o);
    TempDir dir("rpc-bench");
    TestPki pki(dir.path());
    ServerConfig config;  // plain TCP and a TLS WebSocket listener
    NatsServer server(config, &pki);
    std::optional<Desktop> desktop;
    if (o.windowed) desktop.emplace();
    Launch const launch{o.program, desktop ? &*desktop : nullptr};
    fmt::print("the program ({}) against a minimal npm responder, {} ping requests each per run, {} runs;\n",
               described(o), o.requests, o.runs);
    fmt::print("one nats-server on loopback, the requester on nats://; latencies in µs; load {}\n", load_average());
    bool met = true;
    for (auto const& url : {server.tcp_url(), server.ws_url()}) {
      auto const scheme = url.substr(0, url.find(':'));
      Program program(launch, url, server, pki.ca_file());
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
