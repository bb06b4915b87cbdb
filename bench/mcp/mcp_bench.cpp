// tools/call round trips and 1 MiB echoes of our MCP client against the npm SDK's client and a
// bare floor client, on the same server, each call timed on its own: first a small server on the
// npm SDK (tests/peers/mcp_echo_server.mjs), then a lighter one of our own in Python
// (tests/peers/mcp_echo_server.py) on which the clients' own costs weigh more. The floor client
// has no MCP library: one thread writing a line and blocking on the reply's line shows what the
// server itself takes, and no client can be faster than that.
// In every run the three clients, each with a server process of its own, take turns in short
// blocks (an order that turns from block to block), so that a machine shared with other work
// loads them alike. The table gives the median p50 over the runs with its spread, our ratios to
// the other two, and the goal: at most the larger of half the SDK client's p50 and 1.15 times the
// floor's. Context switches and client CPU per call (the client process's own threads, not the
// server's) are medians too.
//   mcp_bench [--runs N] [--calls N] [--block N] [--large-calls N] [--large-bytes N]
//             [--only ours|sdk|floor] [--server npm|python]   (one client alone and no table, one server)
// One command, after scripts/setup: scripts/bench mcp
#include "mcp/client.hpp"
#include "mcp/launch.hpp"
#include "runtime/block_on.hpp"
#include "bench/figures.hpp"
#include "runtime/runtime.hpp"

#include <boost/process.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using norvel::bench::percentile;
using norvel::bench::median;
using norvel::bench::load_average;

namespace fs = std::filesystem;
namespace mcp = norvel::mcp;
namespace runtime = norvel::runtime;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

fs::path peers_dir() { return fs::path(NORVEL_SOURCE_DIR) / "tests" / "peers"; }

std::string node_program() {
  auto node = boost::process::search_path("node");
  if (node.empty()) throw std::runtime_error("node is not on PATH");
  return node.string();
}

// One block of timed calls of one client: a latency per call, and the client process's context
// switches and processor time (user and system, its own threads only) over the block.
struct Block {
  std::vector<double> us;
  double switches = 0;
  double cpu_us = 0;
};

long context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

double cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto us = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Runs `calls` in this process and notes what it cost.
template <class F>
Block measured(F&& calls) {
  Block b;
  auto const switches = context_switches();
  auto const cpu = cpu_us();
  b.us = calls();
  b.switches = static_cast<double>(context_switches() - switches);
  b.cpu_us = cpu_us() - cpu;
  return b;
}

struct Server {
  std::string label;
  std::string program;
  std::vector<std::string> args;
};

// A client under test with a server process of its own, kept for a whole run, so that the three
// clients can take turns in short blocks and meet the same load.
class BenchClient {
 public:
  virtual ~BenchClient() = default;
  // `count` tools/call echoes of `bytes` bytes of text ("ping" when 0), each timed on its own.
  virtual Block calls(int count, std::size_t bytes) = 0;
};

std::string echo_text(std::size_t bytes) { return bytes == 0 ? std::string("ping") : std::string(bytes, 'x'); }

boost::asio::awaitable<std::vector<double>> timed_calls(mcp::McpClient& client, int count, std::string text) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    json args = json::object();
    args["text"] = text;
    std::string tool = "echo";
    auto const start = Clock::now();
    auto answer = co_await client.call_tool(std::move(tool), std::move(args));
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!answer) throw std::runtime_error("call: " + answer.error().message);
    if ((*answer)["content"][0]["text"].get_ref<std::string const&>().size() != text.size())
      throw std::runtime_error("echo came back changed");
  }
  co_return out;
}

class OurClient final : public BenchClient {
 public:
  explicit OurClient(Server const& server) {
    mcp::LaunchPlan plan{server.program, server.args, {}, peers_dir()};
    auto child = mcp::spawn_planned(plan, rt_.executor());
    if (!child) throw std::runtime_error("spawn: " + child.error().message);
    child_ = std::move(*child);
    handle_ = mcp::mcp_client_spawn(rt_, child_->take_stdin(), child_->take_stdout(), "bench",
                                    mcp::ClientOptions{nullptr, std::chrono::seconds(60), {}});
    runtime::block_on(rt_, [](mcp::ClientHandle h) -> boost::asio::awaitable<void> {
      auto& client = *h->client;
      if (auto init = co_await client.initialize(); !init) throw std::runtime_error("initialize: " + init.error().message);
      std::string note = "notifications/initialized";
      (void)co_await client.notify(std::move(note), std::nullopt);
      if (auto tools = co_await client.list_tools(); !tools)
        throw std::runtime_error("tools/list: " + tools.error().message);
    }(handle_));
  }
  ~OurClient() override {
    handle_.reset();
    child_.reset();
  }

  Block calls(int count, std::size_t bytes) override {
    return measured([&] { return runtime::block_on(rt_, timed_calls(*handle_->client, count, echo_text(bytes))); });
  }

 private:
  runtime::Runtime rt_;
  std::unique_ptr<norvel::platform::ChildProcess> child_;
  mcp::ClientHandle handle_;
};

// The npm SDK's client, in a node process of its own that takes its blocks as lines on stdin.
class SdkClient final : public BenchClient {
 public:
  explicit SdkClient(Server const& server) {
    namespace bp = boost::process;
    std::vector<std::string> args{(peers_dir() / "mcp_bench.mjs").string(), server.program};
    args.insert(args.end(), server.args.begin(), server.args.end());
    proc_ = bp::child(node_program(), bp::args(args), bp::std_in < to_, bp::std_out > from_,
                      bp::start_dir(peers_dir().string()));
    std::string line;
    if (!std::getline(from_, line) || line != "ready") throw std::runtime_error("the npm SDK client did not start");
  }
  ~SdkClient() override {
    to_.pipe().close();
    std::error_code ec;
    if (!proc_.wait_for(std::chrono::seconds(10), ec)) proc_.terminate(ec);
  }

  Block calls(int count, std::size_t bytes) override {
    to_ << json{{"count", count}, {"bytes", bytes}}.dump() << std::endl;
    std::string line;
    if (!std::getline(from_, line)) throw std::runtime_error("the npm SDK client ended");
    auto const j = json::parse(line);
    return {j["us"].get<std::vector<double>>(), j["switches"].get<double>(), j["cpu_us"].get<double>()};
  }

 private:
  boost::process::opstream to_;
  boost::process::ipstream from_;
  boost::process::child proc_;
};

// The floor: the same calls with no MCP library, the lines written and read with blocking system
// calls on one thread, the reply's line found but not parsed.
class BareClient final : public BenchClient {
 public:
  explicit BareClient(Server const& server) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string const cwd = peers_dir().string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> args{server.program};
    args.insert(args.end(), server.args.begin(), server.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int const rc = posix_spawn(&pid_, server.program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn of the bare client's server failed");
    exchange(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
             R"("capabilities":{},"clientInfo":{"name":"bench-bare","version":"1.0.0"}}})"
             "\n",
             true);
    exchange(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n", false);
    exchange(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n", true);
  }
  ~BareClient() override {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  BareClient(BareClient const&) = delete;
  BareClient& operator=(BareClient const&) = delete;

  Block calls(int count, std::size_t bytes) override {
    std::string const text = echo_text(bytes);
    return measured([&] {
      std::vector<double> out;
      for (int i = 0; i < count; ++i) {
        std::string const line = fmt::format(
            R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"text":"{}"}}}}}})"
            "\n",
            id_++, text);
        auto const start = Clock::now();
        auto const reply = exchange(line, true);
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (reply < text.size()) throw std::runtime_error("bare client: the echo came back short");
      }
      return out;
    });
  }

 private:
  // Writes one line and, when it carries an id, waits for the next line back.
  std::size_t exchange(std::string const& line, bool answered) {
    for (std::size_t done = 0; done < line.size();) {
      auto const n = ::write(to_, line.data() + done, line.size() - done);
      if (n <= 0) throw std::runtime_error("bare client: write failed");
      done += static_cast<std::size_t>(n);
    }
    if (!answered) return 0;
    while (true) {
      if (auto const lf = buffer_.find('\n'); lf != std::string::npos) {
        buffer_.erase(0, lf + 1);
        return lf;
      }
      char chunk[65536];
      auto const n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("bare client: the server's output ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  std::uint64_t id_ = 3;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

struct Options {
  int runs = 5;
  int calls = 2000;
  int large_calls = 20;
  std::size_t large_bytes = std::size_t{1} << 20;
  int block = 100;  // small calls per turn
  // For profiling one client on one server: the others are not run, and no table is made.
  std::optional<std::string> only_client, only_server;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view const flag = argv[i];
    if (flag == "--runs") o.runs = std::stoi(argv[i + 1]);
    else if (flag == "--calls") o.calls = std::stoi(argv[i + 1]);
    else if (flag == "--large-calls") o.large_calls = std::stoi(argv[i + 1]);
    else if (flag == "--large-bytes") o.large_bytes = std::stoul(argv[i + 1]);
    else if (flag == "--block") o.block = std::stoi(argv[i + 1]);
    else if (flag == "--only") o.only_client = argv[i + 1];
    else if (flag == "--server") o.only_server = argv[i + 1];
    else throw std::runtime_error("unknown option " + std::string(flag));
  }
  if (argc % 2 == 0) throw std::runtime_error("every option takes a value");
  if (o.runs < 1 || o.calls < 1 || o.large_calls < 1 || o.block < 1) throw std::runtime_error("counts must be positive");
  return o;
}

// One client's figures of one run.
struct Sample {
  double small50, small99, large50, large99, switches, call_cpu, cpu;
};

// Blocks of one client put together: their latencies, and their switches and CPU per call.
Sample summarise(std::vector<Block> const& small, std::vector<Block> const& large) {
  auto join = [](std::vector<Block> const& blocks, double& switches, double& cpu) {
    std::vector<double> all;
    for (auto const& b : blocks) {
      all.insert(all.end(), b.us.begin(), b.us.end());
      switches += b.switches;
      cpu += b.cpu_us;
    }
    return all;
  };
  double small_switches = 0, small_cpu = 0, large_switches = 0, large_cpu = 0;
  auto const s = join(small, small_switches, small_cpu);
  auto const l = join(large, large_switches, large_cpu);
  auto const per = [](double total, std::size_t n) { return n == 0 ? 0.0 : total / static_cast<double>(n); };
  return {percentile(s, 0.5),           percentile(s, 0.99),    percentile(l, 0.5), percentile(l, 0.99),
          per(small_switches, s.size()), per(small_cpu, s.size()), per(large_cpu, l.size())};
}

enum Who { kOurs, kSdk, kFloor, kClients };
constexpr char const* who_name[] = {"ours", "sdk", "floor"};

// The median over the runs of one figure, with its smallest and largest.
struct Spread {
  double median, low, high;
};

Spread spread(std::vector<Sample> const& runs, double Sample::*field) {
  std::vector<double> v;
  for (auto const& s : runs) v.push_back(s.*field);
  return {median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

std::string with_spread(Spread s) {
  if (s.median >= 1000) return fmt::format("{:.0f} ({:.0f}-{:.0f})", s.median, s.low, s.high);
  return fmt::format("{:.1f} ({:.1f}-{:.1f})", s.median, s.low, s.high);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto const o = parse(argc, argv);
    auto python = boost::process::search_path("python3");
    if (python.empty()) throw std::runtime_error("python3 is not on PATH");
    std::vector<Server> const servers = {
        {"npm SDK server", node_program(), {(peers_dir() / "mcp_echo_server.mjs").string()}},
        {"Python server", python.string(), {(peers_dir() / "mcp_echo_server.py").string()}},
    };
    std::string const server_keys[] = {"npm", "python"};
    if (o.only_client && std::find(std::begin(who_name), std::end(who_name), *o.only_client) == std::end(who_name))
      throw std::runtime_error("--only takes ours, sdk or floor");
    if (o.only_server && std::find(std::begin(server_keys), std::end(server_keys), *o.only_server) == std::end(server_keys))
      throw std::runtime_error("--server takes npm or python");
    fmt::print("{} small calls (in turns of {}) and {} echoes of {} bytes per client and run, {} runs, a server\n"
               "process of its own per client; latency in µs, median over the runs (smallest-largest); load {}\n",
               o.calls, o.block, o.large_calls, o.large_bytes, o.runs, load_average());
    // runs[server][client]: one Sample per run.
    std::vector<std::array<std::vector<Sample>, kClients>> samples(servers.size());
    for (int run = 0; run < o.runs; ++run) {
      for (std::size_t s = 0; s < servers.size(); ++s) {
        auto const& server = servers[s];
        if (o.only_server && *o.only_server != server_keys[s]) continue;
        // The three clients live through the run and take turns, a short block each, in an order
        // that turns from block to block, so a change of the machine's load meets them alike.
        std::array<std::unique_ptr<BenchClient>, kClients> clients;
        for (int k = 0; k < kClients; ++k) {
          if (o.only_client && *o.only_client != who_name[k]) continue;
          if (k == kOurs) clients[k] = std::make_unique<OurClient>(server);
          else if (k == kSdk) clients[k] = std::make_unique<SdkClient>(server);
          else clients[k] = std::make_unique<BareClient>(server);
        }
        std::array<std::vector<Block>, kClients> small, large;
        auto turn = [&](int step, auto&& block) {
          for (int k = 0; k < kClients; ++k) {
            auto const who = (run + step + k) % kClients;
            if (clients[who]) block(who);
          }
        };
        turn(0, [&](int who) { (void)clients[who]->calls(o.block, 0); });  // warm-up
        for (int done = 0, step = 0; done < o.calls; done += o.block, ++step) {
          int const count = std::min(o.block, o.calls - done);
          turn(step, [&](int who) { small[who].push_back(clients[who]->calls(count, 0)); });
        }
        for (int i = 0; i < o.large_calls; ++i)
          turn(i, [&](int who) { large[who].push_back(clients[who]->calls(1, o.large_bytes)); });
        std::array<std::optional<Sample>, kClients> got;
        for (int k = 0; k < kClients; ++k)
          if (clients[k]) got[k] = summarise(small[k], large[k]);
        fmt::print("run {} {:<15}", run + 1, server.label);
        for (int k = 0; k < kClients; ++k) {
          if (!got[k]) continue;
          samples[s][k].push_back(*got[k]);
          fmt::print(" {} {:.1f}/{:.0f}", who_name[k], got[k]->small50, got[k]->large50);
        }
        fmt::print("  (p50 small/large)\n");
      }
    }
    if (o.only_client) return 0;

    bool met = true;
    for (std::size_t s = 0; s < servers.size(); ++s) {
      auto const& runs = samples[s];
      if (runs[kOurs].empty()) continue;
      fmt::print("\n{}\n{:<11} {:>26} {:>26} {:>26} {:>9} {:>10} {:>9} {:>5}\n", servers[s].label, "p50", "ours",
                 "sdk", "floor", "ours/sdk", "ours/floor", "goal", "met");
      auto row = [&](char const* label, double Sample::*field) {
        auto const a = spread(runs[kOurs], field), b = spread(runs[kSdk], field), f = spread(runs[kFloor], field);
        double const goal = std::max(0.5 * b.median, 1.15 * f.median);
        bool const ok = a.median <= goal;
        met = met && ok;
        fmt::print("{:<11} {:>26} {:>26} {:>26} {:>8.2f}x {:>9.2f}x {:>9.1f} {:>5}\n", label, with_spread(a),
                   with_spread(b), with_spread(f), a.median / b.median, a.median / f.median, goal, ok ? "yes" : "NO");
      };
      row("tools/call", &Sample::small50);
      row("large echo", &Sample::large50);
      auto other = [&](char const* label, double Sample::*field, char const* unit) {
        auto const a = spread(runs[kOurs], field), b = spread(runs[kSdk], field), f = spread(runs[kFloor], field);
        fmt::print("{:<11} {:>26} {:>26} {:>26}  ({})\n", label, with_spread(a), with_spread(b), with_spread(f), unit);
      };
      other("p99 call", &Sample::small99, "p99 of the small calls");
      other("p99 echo", &Sample::large99, "p99 of the large echoes");
      other("switches", &Sample::switches, "context switches per small call");
      other("cpu/call", &Sample::call_cpu, "client CPU µs per small call");
      other("cpu/echo", &Sample::cpu, "client CPU µs per large echo");
    }
    fmt::print("\nload {}\n{}\n", load_average(),
               met ? "ours meets max(0.5x sdk, 1.15x floor) on every row"
                   : "ours does NOT meet max(0.5x sdk, 1.15x floor) on every row");
    return met ? 0 : 1;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "mcp_bench: %s\n", e.what());
    return 2;
  }
}
