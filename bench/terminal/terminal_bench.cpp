// A terminal session running a command that prints a lot, against a plain read loop on a pseudo
// terminal of our own running the same command, in one run: both throughputs and their ratio.
// Then the session's own cost per 4 KiB chunk at the start and at the end of a long output, from
// the recorded output of the longest run replayed through the session's reader.
//
//   terminal_bench [runs]      (default 5; every figure is the median of the runs)
#include "ht_integration/pty_backend/output_buffer.hpp"
#include "ht_integration/session_manager.hpp"
#include "platform/pty.hpp"
#include "runtime/block_on.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Workload {
  std::string name;
  std::string command;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double spread(std::vector<double> const& v) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return v.empty() ? 0 : *hi - *lo;
}

// The command under bash on a pseudo terminal, read in 4 KiB reads until the terminal ends;
// seconds and bytes read.
std::pair<double, std::uint64_t> plain_loop(std::string const& command) {
  norvel::platform::PtyOpenRequest request;
  request.program = "/bin/bash";
  request.args = {"--noprofile", "--norc", "-c", command};
  auto const start = Clock::now();
  auto child = norvel::platform::open_pty_child(request);
  if (!child) {
    fmt::print(stderr, "pty start failed: {}\n", child.error().message);
    std::exit(1);
  }
  auto reader = (*child)->take_reader();
  std::uint64_t bytes = 0;
  std::thread keeper([&] { (void)(*child)->wait_exit(); });
  char buffer[4096];
  for (;;) {
    auto n = reader->read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    bytes += *n;
  }
  double const secs = std::chrono::duration<double>(Clock::now() - start).count();
  keeper.join();
  return {secs, bytes};
}

class Bench {
 public:
  Bench() {
    norvel::runtime::Runtime::Options o;
    o.worker_threads = 2;
    runtime_ = std::make_unique<norvel::runtime::Runtime>(o);
    norvel::terminal::ManagerOptions options;
    options.runtime = runtime_.get();
    options.clock = &norvel::runtime::system_clock();
    options.timing.command_poll = 2ms;  // the poll would otherwise round every run up
    options.timing.command_wait = 600s;
    auto n = norvel::terminal::default_neighbours();
    n.config_dir = [dir = dir_] { return std::optional<fs::path>(dir); };
    n.api_base_url = [] { return std::optional<std::string>(); };
    n.runtime_path_entries = [] { return std::vector<fs::path>{}; };
    n.load_skills_env = [] { return std::map<std::string, std::string>{}; };
    options.neighbours = std::move(n);
    manager_ = norvel::terminal::SessionManager::create(std::move(options));
  }
  ~Bench() {
    (void)norvel::terminal::wait_for_session_threads(20s);
    manager_.reset();
    runtime_->shutdown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Seconds from the start of the run to its completed reply, and the output file's size.
  std::pair<double, std::uint64_t> session(std::string const& command) {
    norvel::terminal::RunRequest request;
    request.command = command;
    auto const start = Clock::now();
    auto result = norvel::runtime::block_on(*runtime_, manager_->execute_command(request));
    double const secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result || result->status != "Completed") {
      fmt::print(stderr, "session run failed: {}\n", result ? result->status : result.error().display());
      std::exit(1);
    }
    std::error_code ec;
    auto const file = *manager_->output_file_path(result->session_id);
    last_output_ = file;
    return {secs, fs::file_size(file, ec)};
  }
  fs::path last_output() const { return last_output_; }
  fs::path dir() const { return dir_; }

 private:
  fs::path dir_ = fs::temp_directory_path() / fmt::format("norvel-terminal-bench-{}", ::getpid());
  std::unique_ptr<norvel::runtime::Runtime> runtime_;
  std::shared_ptr<norvel::terminal::SessionManager> manager_;
  fs::path last_output_;
};

// Replays `output` through the session's reader in 4 KiB reads and times each chunk: from the
// read that hands it over to the read that asks for the next.
class TimedReplay final : public norvel::platform::ByteReader {
 public:
  explicit TimedReplay(std::string output) : output_(std::move(output)) {}
  norvel::Result<std::size_t> read(char* buffer, std::size_t size) override {
    auto const now = Clock::now();
    if (handed_out_) costs_.push_back(std::chrono::duration<double, std::micro>(now - last_).count());
    std::size_t const n = std::min(size, output_.size() - at_);
    std::copy_n(output_.data() + at_, n, buffer);
    at_ += n;
    handed_out_ = n > 0;
    last_ = Clock::now();
    return n;
  }
  std::vector<double> const& costs() const { return costs_; }

 private:
  std::string output_;
  std::size_t at_ = 0;
  bool handed_out_ = false;
  Clock::time_point last_{};
  std::vector<double> costs_;
};

std::string seq_output(std::uint64_t n) {
  std::string out;
  for (std::uint64_t i = 1; i <= n; ++i) out += fmt::format("{}\r\n", i);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int const runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string const long_line(3000, 'x');
  std::vector<Workload> const workloads = {
      {"seq 1 20000", "seq 1 20000"},
      {"seq 1 200000", "seq 1 200000"},
      {"seq 1 2000000", "seq 1 2000000"},
      {"2000 lines of 3000 chars", fmt::format("yes {} | head -n 2000", long_line)},
  };
  Bench bench;
  // Start-up of each side (a command that prints nothing), taken off every run.
  std::vector<double> plain_empty, session_empty;
  for (int r = 0; r < runs; ++r) {
    plain_empty.push_back(plain_loop("true").first);
    session_empty.push_back(bench.session("true").first);
  }
  double const plain_base = median(plain_empty), session_base = median(session_empty);
  fmt::print("start-up (median of {}): plain {:.1f} ms, session {:.1f} ms\n", runs, plain_base * 1e3,
             session_base * 1e3);
  fmt::print("{:<26} {:>10} {:>16} {:>16} {:>8}\n", "workload", "MiB", "plain MiB/s", "session MiB/s",
             "ratio");
  for (auto const& w : workloads) {
    std::vector<double> plain, session;
    std::uint64_t bytes = 0;
    for (int r = 0; r < runs; ++r) {
      auto [pt, pb] = plain_loop(w.command);
      auto [st, sb] = bench.session(w.command);
      bytes = sb;
      double const mib = static_cast<double>(sb) / (1 << 20);
      plain.push_back(static_cast<double>(pb) / (1 << 20) / std::max(pt - plain_base, 1e-6));
      session.push_back(mib / std::max(st - session_base, 1e-6));
    }
    double const p = median(plain), s = median(session);
    fmt::print("{:<26} {:>10.1f} {:>9.1f} ±{:<5.1f} {:>9.1f} ±{:<5.1f} {:>7.2f}\n", w.name,
               static_cast<double>(bytes) / (1 << 20), p, spread(plain) / 2, s, spread(session) / 2, s / p);
  }

  // The session's own cost per chunk, early and late in a 2,000,000-line output.
  std::string const output = seq_output(2'000'000);
  std::vector<double> early, late;
  for (int r = 0; r < runs; ++r) {
    auto replay = std::make_unique<TimedReplay>(output);
    auto buffer = std::make_shared<norvel::terminal::SharedOutputBuffer>(norvel::runtime::system_clock().steady_now());
    std::vector<double> costs;
    // The replay is owned by the loop; its costs are copied out before the loop drops it.
    struct Keep final : norvel::platform::ByteReader {
      Keep(std::unique_ptr<TimedReplay> r, std::vector<double>& out) : r_(std::move(r)), out_(out) {}
      ~Keep() override { out_ = r_->costs(); }
      norvel::Result<std::size_t> read(char* b, std::size_t n) override { return r_->read(b, n); }
      std::unique_ptr<TimedReplay> r_;
      std::vector<double>& out_;
    };
    norvel::terminal::pty_reader_loop(std::make_unique<Keep>(std::move(replay), costs), buffer,
                                      bench.dir() / "replay.txt", norvel::runtime::system_clock());
    std::size_t const k = std::min<std::size_t>(1000, costs.size() / 2);
    early.push_back(median(std::vector<double>(costs.begin(), costs.begin() + static_cast<long>(k))));
    late.push_back(median(std::vector<double>(costs.end() - static_cast<long>(k), costs.end())));
  }
  double const e = median(early), l = median(late);
  fmt::print("per-chunk cost over 2,000,000 lines (median of the first/last 1000 chunks, median of {} runs):\n"
             "  start {:.2f} us (spread {:.2f}), end {:.2f} us (spread {:.2f}), end/start {:.2f}\n",
             runs, e, spread(early), l, spread(late), l / e);
  return 0;
}
