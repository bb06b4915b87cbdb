// Request/reply round trips per second and publish throughput of our client against the npm
// client, on one nats-server, over nats:// and ws://. Prints each rate and our ratio.
//   nats_bench [requests] [messages] [payload bytes] [io threads] [concurrency hint]
// Our client runs as the program runs it, on as many io threads as the program's runtime has and
// with its concurrency hint, unless told otherwise; the two arguments measure what the pool's own
// scheduling costs a round trip (-1 for the hint is asio's default, which hands the poll to an
// idle thread on every event).
#include "nats/client.hpp"
#include "runtime/runtime.hpp"
#include "support/nats/io_threads.hpp"
#include "support/nats/nats_server.hpp"
#include "support/nats/node_peer.hpp"
#include "support/nats/process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

namespace asio = boost::asio;
namespace nats = norvel::nats;
using norvel::test::nats::IoThreads;
using norvel::test::nats::NatsServer;
using norvel::test::nats::NodePeer;
using norvel::test::nats::ServerConfig;
using Clock = std::chrono::steady_clock;

struct Rates {
  double round_trips_per_s = 0;
  double publishes_per_s = 0;
  double switches_per_round_trip = 0;  // context switches of this process (ours only)
};

long context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

double per_second(int count, Clock::duration d) {
  return count / std::chrono::duration<double>(d).count();
}

// Requests and their answers are made from the strand the connection runs on, as the program
// makes its own (the cloud link's session tasks and its connection share one strand).
nats::Client connect(IoThreads& io, IoThreads::Strand const& strand, std::string const& url,
                     std::string const& token, std::string name) {
  nats::Options o;
  o.name = std::move(name);
  o.token = token;
  auto c = io.run(nats::Client::connect(strand, url, std::move(o)));
  if (!c) throw std::runtime_error("connect: " + c.error().message);
  return std::move(*c);
}

asio::awaitable<void> respond(nats::Subscription& sub, nats::Client client) {
  while (auto m = co_await sub.next())
    if (m->reply) co_await client.publish(*m->reply, m->payload);
}

asio::awaitable<double> round_trips(nats::Client client, int count, std::string payload) {
  auto const start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto r = co_await client.request("bench.ours.echo", payload);
    if (!r) throw std::runtime_error("request: " + r.error().message);
  }
  co_return per_second(count, Clock::now() - start);
}

asio::awaitable<double> publishes(nats::Client client, int count, std::string payload) {
  auto const start = Clock::now();
  for (int i = 0; i < count; ++i)
    if (auto r = co_await client.publish("bench.ours.sink", payload); !r)
      throw std::runtime_error("publish: " + r.error().message);
  if (auto r = co_await client.flush(); !r) throw std::runtime_error("flush: " + r.error().message);
  co_return per_second(count, Clock::now() - start);
}

// The program runs its client on the runtime's threads with the runtime's scheduling.
struct Pool {
  int threads = static_cast<int>(norvel::runtime::Runtime::default_worker_threads());
  int concurrency_hint = norvel::runtime::Runtime::concurrency_hint;
};

Rates ours(std::string const& url, std::string const& token, int requests, int messages, std::size_t size,
           Pool pool) {
  IoThreads io(pool.threads, pool.concurrency_hint);
  Rates rates;
  {
    auto const serving_strand = io.make_strand();
    auto const client_strand = io.make_strand();
    auto responder = connect(io, serving_strand, url, token, "bench-ours-responder");
    auto sub = responder.subscribe("bench.ours.echo").value();
    if (!io.run(responder.flush())) throw std::runtime_error("flush failed");
    auto serving = io.spawn(serving_strand, respond(sub, responder));
    auto client = connect(io, client_strand, url, token, "bench-ours");
    std::string const payload(size, 'x');
    auto const switches = context_switches();
    rates.round_trips_per_s =
        io.spawn(client_strand, round_trips(client, requests, payload)).get(std::chrono::minutes(5));
    rates.switches_per_round_trip = static_cast<double>(context_switches() - switches) / requests;
    // A bulk publisher of its own, beside the connection: producing and writing then overlap.
    rates.publishes_per_s = io.run(publishes(client, messages, payload), std::chrono::minutes(5));
    sub.unsubscribe();
    serving.get();
  }
  return rates;
}

Rates npm(std::string const& url, std::string const& token, int requests, int messages, std::size_t size) {
  using norvel::test::nats::ChildStream;
  asio::io_context io;
  std::vector<std::string> args;
  args.push_back("NODE_NO_WARNINGS=1");
  args.push_back(norvel::test::nats::find_program("node").string());
  if (url.rfind("ws", 0) == 0) args.push_back("--experimental-websocket");
  args.push_back((NodePeer::peers_dir() / "bench.mjs").string());
  for (auto const& a : {url, token, std::to_string(requests), std::to_string(messages), std::to_string(size)})
    args.push_back(a);
  norvel::test::nats::OutputPipe pipe;
  norvel::test::nats::Child proc(norvel::test::nats::find_program("env"), args, ChildStream::null(),
                                 ChildStream::descriptor(pipe.write_end()), ChildStream::ours(), NodePeer::peers_dir());
  pipe.close_write_end();
  asio::readable_pipe out(io, pipe.release_read_end());
  std::string text;
  boost::system::error_code ec;
  asio::read(out, asio::dynamic_buffer(text), ec);
  if (proc.wait() != 0) throw std::runtime_error("the npm benchmark failed");
  auto j = nlohmann::json::parse(text);
  return {j["round_trips_per_s"].get<double>(), j["publishes_per_s"].get<double>()};
}

}  // namespace

int main(int argc, char** argv) {
  int const requests = argc > 1 ? std::stoi(argv[1]) : 20000;
  int const messages = argc > 2 ? std::stoi(argv[2]) : 500000;
  std::size_t const size = argc > 3 ? std::stoul(argv[3]) : 128;
  Pool pool;
  if (argc > 4) pool.threads = std::stoi(argv[4]);
  if (argc > 5) pool.concurrency_hint = std::stoi(argv[5]);
  try {
    ServerConfig config;
    config.jetstream = false;
    config.websocket_tls = false;
    NatsServer server(config, nullptr);
    fmt::print("{} requests, {} publications of {} bytes, one nats-server on loopback\n", requests, messages, size);
    fmt::print("ours on {} io threads, {}\n", pool.threads,
               pool.concurrency_hint == BOOST_ASIO_CONCURRENCY_HINT_DEFAULT
                   ? std::string("asio's default scheduling")
                   : fmt::format("concurrency hint {}", pool.concurrency_hint));
    fmt::print("{:<8} {:>16} {:>16} {:>7} {:>16} {:>16} {:>7}\n", "scheme", "ours rt/s", "npm rt/s", "ratio",
               "ours pub/s", "npm pub/s", "ratio");
    bool ahead = true;
    for (auto const& url : {server.tcp_url(), server.ws_url()}) {
      auto const a = ours(url, server.token(), requests, messages, size, pool);
      auto const b = npm(url, server.token(), requests, messages, size);
      auto const rt = a.round_trips_per_s / b.round_trips_per_s;
      auto const pub = a.publishes_per_s / b.publishes_per_s;
      ahead = ahead && rt > 1 && pub > 1;
      fmt::print("{:<8} {:>16.0f} {:>16.0f} {:>6.2f}x {:>16.0f} {:>16.0f} {:>6.2f}x\n", url.substr(0, url.find(':')),
                 a.round_trips_per_s, b.round_trips_per_s, rt, a.publishes_per_s, b.publishes_per_s, pub);
      fmt::print("{:<8} ours: {:.2f} context switches per round trip\n", "", a.switches_per_round_trip);
    }
    fmt::print("{}\n", ahead ? "ours is ahead on every measure" : "ours is NOT ahead on every measure");
    return ahead ? 0 : 1;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "nats_bench: %s\n", e.what());
    return 2;
  }
}
