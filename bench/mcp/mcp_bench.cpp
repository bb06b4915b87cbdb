// tools/call round trips and 1 MiB echoes of our MCP client against the npm SDK's client, on the
// same server, each call timed on its own: first a small server on the npm SDK
// (tests/peers/mcp_echo_server.mjs), then a lighter one of our own in Python
// (tests/peers/mcp_echo_server.py) on which the clients' own costs weigh more. Prints p50 and p99
// of both clients and our ratio (below 1 means ours is faster), each client process's context
// switches per small call and its processor time per large echo (its own threads only, the
// server's not counted). A third client with no
// MCP library, one thread writing a line and blocking on the reply's line, shows what the server
// itself takes: no client can be faster than that floor.
//   mcp_bench [calls] [large calls] [large bytes]
// Build with the release preset, run after scripts/setup:
//   build/release/bench/mcp/mcp_bench 2000 20 1048576
#include "mcp/client.hpp"
#include "mcp/launch.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

#include <boost/process.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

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

struct Latencies {
  std::vector<double> small_us;
  std::vector<double> large_us;
  double switches_per_call = 0;  // voluntary and involuntary, over the small calls
  double cpu_us_per_large = 0;   // user and system, over the large calls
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

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto const at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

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

struct Server {
  std::string label;
  std::string program;
  std::vector<std::string> args;
};

Latencies ours(Server const& server, int calls, int large_calls, std::size_t large_bytes) {
  runtime::Runtime rt;
  mcp::LaunchPlan plan{server.program, server.args, {}, peers_dir()};
  auto child = mcp::spawn_planned(plan, rt.executor());
  if (!child) throw std::runtime_error("spawn: " + child.error().message);
  auto handle = mcp::mcp_client_spawn(rt, (*child)->take_stdin(), (*child)->take_stdout(), "bench",
                                      mcp::ClientOptions{nullptr, std::chrono::seconds(60), {}});
  return runtime::block_on(rt, [](mcp::ClientHandle h, int calls, int large_calls,
                                  std::size_t large_bytes) -> boost::asio::awaitable<Latencies> {
    auto& client = *h->client;
    if (auto init = co_await client.initialize(); !init) throw std::runtime_error("initialize: " + init.error().message);
    std::string note = "notifications/initialized";
    (void)co_await client.notify(std::move(note), std::nullopt);
    if (auto tools = co_await client.list_tools(); !tools) throw std::runtime_error("tools/list: " + tools.error().message);
    Latencies l;
    std::string small = "ping";
    auto const switches = context_switches();
    l.small_us = co_await timed_calls(client, calls, std::move(small));
    l.switches_per_call = static_cast<double>(context_switches() - switches) / calls;
    std::string large(large_bytes, 'x');
    auto const cpu = cpu_us();
    l.large_us = co_await timed_calls(client, large_calls, std::move(large));
    l.cpu_us_per_large = (cpu_us() - cpu) / large_calls;
    co_return l;
  }(handle, calls, large_calls, large_bytes));
}

Latencies npm(Server const& server, int calls, int large_calls, std::size_t large_bytes) {
  namespace bp = boost::process;
  bp::ipstream out;
  std::vector<std::string> args{(peers_dir() / "mcp_bench.mjs").string(), std::to_string(calls),
                                std::to_string(large_calls), std::to_string(large_bytes), server.program};
  args.insert(args.end(), server.args.begin(), server.args.end());
  bp::child proc(node_program(), bp::args(args), bp::std_out > out, bp::start_dir(peers_dir().string()));
  std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  proc.wait();
  if (proc.exit_code() != 0) throw std::runtime_error("the npm benchmark failed");
  auto j = json::parse(text);
  return {j["small_us"].get<std::vector<double>>(), j["large_us"].get<std::vector<double>>(),
          j["switches"].get<double>() / calls, j["large_cpu_us"].get<double>() / large_calls};
}

// The floor: the same calls with no MCP library, the lines written and read with blocking system
// calls on one thread, the reply's line found but not parsed.
class BareClient {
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
  }
  ~BareClient() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  BareClient(BareClient const&) = delete;
  BareClient& operator=(BareClient const&) = delete;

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

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

Latencies bare(Server const& server, int calls, int large_calls, std::size_t large_bytes) {
  BareClient client(server);
  client.exchange(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
                  R"("capabilities":{},"clientInfo":{"name":"bench-bare","version":"1.0.0"}}})"
                  "\n",
                  true);
  client.exchange(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n", false);
  client.exchange(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n", true);
  int id = 3;
  auto timed = [&](int count, std::string const& text) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
      std::string const line = fmt::format(
          R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"text":"{}"}}}}}})"
          "\n",
          id++, text);
      auto const start = Clock::now();
      auto const reply = client.exchange(line, true);
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (reply < text.size()) throw std::runtime_error("bare client: the echo came back short");
    }
    return out;
  };
  Latencies l;
  auto const switches = context_switches();
  l.small_us = timed(calls, "ping");
  l.switches_per_call = static_cast<double>(context_switches() - switches) / calls;
  std::string const large(large_bytes, 'x');
  auto const cpu = cpu_us();
  l.large_us = timed(large_calls, large);
  l.cpu_us_per_large = (cpu_us() - cpu) / large_calls;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  int const calls = argc > 1 ? std::stoi(argv[1]) : 2000;
  int const large_calls = argc > 2 ? std::stoi(argv[2]) : 20;
  std::size_t const large_bytes = argc > 3 ? std::stoul(argv[3]) : std::size_t{1} << 20;
  try {
    auto python = boost::process::search_path("python3");
    if (python.empty()) throw std::runtime_error("python3 is not on PATH");
    std::vector<Server> const servers = {
        {"npm SDK server", node_program(), {(peers_dir() / "mcp_echo_server.mjs").string()}},
        {"Python server", python.string(), {(peers_dir() / "mcp_echo_server.py").string()}},
    };
    fmt::print("{} small calls and {} echoes of {} bytes, a server of its own per client, latency in µs\n", calls,
               large_calls, large_bytes);
    bool ahead = true;
    for (auto const& server : servers) {
      auto const a = ours(server, calls, large_calls, large_bytes);
      auto const b = npm(server, calls, large_calls, large_bytes);
      auto const f = bare(server, calls, large_calls, large_bytes);
      fmt::print("{}\n{:<12} {:>12} {:>12} {:>7} {:>12} {:>12} {:>7} {:>12}\n", server.label, "calls", "ours p50",
                 "sdk p50", "ratio", "ours p99", "sdk p99", "ratio", "floor p50");
      auto row = [&](char const* label, std::vector<double> const& o, std::vector<double> const& n,
                     std::vector<double> const& floor) {
        double const o50 = percentile(o, 0.5), n50 = percentile(n, 0.5);
        double const o99 = percentile(o, 0.99), n99 = percentile(n, 0.99);
        ahead = ahead && o50 <= 0.5 * n50;
        fmt::print("{:<12} {:>12.1f} {:>12.1f} {:>6.2f}x {:>12.1f} {:>12.1f} {:>6.2f}x {:>12.1f}\n", label, o50, n50,
                   o50 / n50, o99, n99, o99 / n99, percentile(floor, 0.5));
      };
      row("tools/call", a.small_us, b.small_us, f.small_us);
      row("large echo", a.large_us, b.large_us, f.large_us);
      fmt::print("{:<12} {:>12.2f} {:>12.2f} {:>6.2f}x {:>44.2f}  (context switches per small call)\n", "switches",
                 a.switches_per_call, b.switches_per_call, a.switches_per_call / b.switches_per_call,
                 f.switches_per_call);
      fmt::print("{:<12} {:>12.0f} {:>12.0f} {:>6.2f}x {:>44.0f}  (client CPU µs per large echo)\n", "cpu/echo",
                 a.cpu_us_per_large, b.cpu_us_per_large, a.cpu_us_per_large / b.cpu_us_per_large, f.cpu_us_per_large);
    }
    fmt::print("{}\n", ahead ? "our p50 is at most half the SDK client's everywhere"
                             : "our p50 is NOT at most half the SDK client's everywhere");
    return ahead ? 0 : 1;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "mcp_bench: %s\n", e.what());
    return 2;
  }
}
