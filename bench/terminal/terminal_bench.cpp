// A terminal session running a command that prints a lot, against a plain read loop on a pseudo
// terminal of our own running the same command, in one run: both throughputs and their ratio.
// Then the session reader's own cost per 4 KiB chunk at the start and at the end of a long
// output, replayed through the session's reader.
//
//   terminal_bench [runs] [only]   runs: the fewest runs of a workload (default 5); each is
//                                  run again until each side has spent ten seconds in it (200
//                                  runs at most), since five runs gave medians that moved by a
//                                  third from one series to the next on this kind of machine.
//                                  Every figure is the median of the runs.
//                                  only: run just the workloads whose name holds this text
//                                  ("reader" for the replay alone), e.g. to profile one of them.
//
// Each command starts by printing the shell's clock ($EPOCHREALTIME, no process started for it);
// a run's time is from that moment to the moment the reading side has everything: the end of
// the terminal for the plain loop, the completed reply, where the program sends it on, for the
// session. Starting a shell, and for the session typing the command, are left out of both and
// shown on their own.
#include "bench/figures.hpp"
#include "ht_integration/pty_backend/output_buffer.hpp"
#include "ht_integration/pty_backend/pty_session.hpp"
#include "ht_integration/session_manager.hpp"
#include "runtime/block_on.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using norvel::bench::median;

// A workload is run until each side has spent this long in it, or this many times.
constexpr double kTimePerSide = 10.0;
constexpr int kMostRuns = 200;

struct Workload {
  std::string name;
  std::string command;
};

double spread(std::vector<double> const& v) {
  if (v.empty()) return 0;
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
}

// The machine's load, printed with the figures: they move with it.
std::string load_text() {
  return fmt::format("{} on {} cores", norvel::bench::load_average(), ::sysconf(_SC_NPROCESSORS_ONLN));
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string stamped(std::string const& command) { return "echo $EPOCHREALTIME; " + command; }

// The shell's clock as the first line of `text` that reads as one.
double stamp_in(std::string_view text) {
  while (!text.empty()) {
    auto const end = text.find('\n');
    std::string line(text.substr(0, end));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('.') != std::string::npos && line.find_first_not_of("0123456789.") == std::string::npos)
      return std::strtod(line.c_str(), nullptr);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  fmt::print(stderr, "no start stamp in the output\n");
  std::exit(1);
}

struct Run {
  double seconds = 0;  // from the command's start
  double startup = 0;  // before it
};

// The command under bash on a pseudo terminal of the benchmark's own (the size the sessions use),
// read in 4 KiB reads until the terminal ends: the speed of the pty itself.
Run plain_loop(std::string const& command) {
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 200;
  std::string const line = stamped(command);
  char const* const argv[] = {"bash", "--noprofile", "--norc", "-c", line.c_str(), nullptr};
  double const started = wall_now();
  int master = -1;
  pid_t const pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    std::perror("forkpty");
    std::exit(1);
  }
  if (pid == 0) {
    ::execv("/bin/bash", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  std::string head;
  char buffer[4096];
  for (;;) {
    ssize_t const n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      if (head.size() < 4096) head.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: the child side has no holder left
  }
  double const ended = wall_now();
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double const stamp = stamp_in(head);
  return {ended - stamp, stamp - started};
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

  // The run, and the size of the session's output file (the command's text, escape-free).
  std::pair<Run, std::uint64_t> session(std::string const& command) {
    norvel::terminal::RunRequest request;
    request.command = stamped(command);
    double const started = wall_now();
    // The run ends where the program has the reply to send on: on the runtime's thread, not
    // when this waiting thread has been woken as well.
    double ended = 0;
    using Reply = norvel::terminal::SessionResult<norvel::terminal::CommandResult>;
    auto run = [](norvel::terminal::SessionManager& manager, norvel::terminal::RunRequest request,
                  double& ended) -> boost::asio::awaitable<Reply> {
      auto result = co_await manager.execute_command(std::move(request));
      ended = wall_now();
      co_return result;
    };
    auto result = norvel::runtime::block_on(*runtime_, run(*manager_, std::move(request), ended));
    if (!result || result->status != "Completed") {
      fmt::print(stderr, "session run failed: {}\n", result ? result->status : result.error().display());
      std::exit(1);
    }
    auto const file = *manager_->output_file_path(result->session_id);
    std::string head(4096, '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    double const stamp = stamp_in(head);
    std::error_code ec;
    return {Run{ended - stamp, stamp - started}, fs::file_size(file, ec)};
  }
  fs::path dir() const { return dir_; }

 private:
  fs::path dir_ = fs::temp_directory_path() / fmt::format("norvel-terminal-bench-{}", ::getpid());
  std::unique_ptr<norvel::runtime::Runtime> runtime_;
  std::shared_ptr<norvel::terminal::SessionManager> manager_;
};

// Replays `output` through the session's reader in 4 KiB reads and times each chunk: from the
// read that hands it over to the read that asks for the next.
class TimedReplay final : public norvel::platform::ByteReader {
 public:
  static constexpr std::size_t kChunk = 4096;
  TimedReplay(std::string const& output, std::vector<double>& costs) : output_(output), costs_(costs) {}
  norvel::Result<std::size_t> read(char* buffer, std::size_t size) override {
    auto const now = Clock::now();
    if (handed_out_) costs_.push_back(std::chrono::duration<double, std::micro>(now - last_).count());
    // No more per read than a terminal hands over, so that a chunk stays 4 KiB.
    std::size_t const n = std::min({size, kChunk, output_.size() - at_});
    std::copy_n(output_.data() + at_, n, buffer);
    at_ += n;
    handed_out_ = n > 0;
    last_ = Clock::now();
    return n;
  }

 private:
  std::string const& output_;
  std::size_t at_ = 0;
  bool handed_out_ = false;
  Clock::time_point last_{};
  std::vector<double>& costs_;
};

// Per-chunk costs of one replay of `output` through the session's reader.
std::vector<double> replay(std::string const& output, fs::path const& file) {
  std::vector<double> costs;
  auto buffer = std::make_shared<norvel::terminal::SharedOutputBuffer>(norvel::runtime::system_clock().steady_now());
  norvel::terminal::pty_reader_loop(std::make_unique<TimedReplay>(output, costs), buffer, file,
                                    norvel::runtime::system_clock());
  return costs;
}

std::string seq_output(std::uint64_t n) {
  std::string out;
  for (std::uint64_t i = 1; i <= n; ++i) out += fmt::format("{}\r\n", i);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int const runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string const only = argc > 2 ? argv[2] : "";
  std::string const long_line(3000, 'x');
  std::vector<Workload> const workloads = {
      {"seq 1 20000", "seq 1 20000"},
      {"seq 1 200000", "seq 1 200000"},
      {"seq 1 2000000", "seq 1 2000000"},
      {"2000 lines of 3000 chars", fmt::format("yes {} | head -n 2000", long_line)},
  };
  // A name given whole picks that workload alone, else every one whose name holds the text.
  bool const exact = std::any_of(workloads.begin(), workloads.end(), [&](auto const& w) { return w.name == only; });
  auto const chosen = [&](std::string_view name) {
    return only.empty() || (exact ? name == only : name.find(only) != std::string_view::npos);
  };
  // The session logs every command; at this rate the log lines would be part of the measure.
  spdlog::set_level(spdlog::level::warn);
  Bench bench;
  fmt::print("medians of at least {} runs ± half their range; plain and session runs alternate; load {}\n", runs,
             load_text());
  fmt::print("{:<26} {:>8} {:>16} {:>16} {:>7} {:>20} {:>5}\n", "workload", "MiB", "plain MiB/s", "session MiB/s",
             "ratio", "start-up plain/sess", "runs");
  for (auto const& w : workloads) {
    if (!chosen(w.name)) continue;
    std::vector<double> plain, session, plain_start, session_start;
    std::uint64_t bytes = 0;
    double plain_spent = 0, session_spent = 0;
    for (int r = 0; r < runs || (r < kMostRuns && std::min(plain_spent, session_spent) < kTimePerSide); ++r) {
      Run const p = plain_loop(w.command);
      auto const [s, sb] = bench.session(w.command);
      // A session's tree is ended after its reply; that must not spill into the next run.
      (void)norvel::terminal::wait_for_session_threads(20s);
      // Both sides moved the same text; the pty's bytes also hold a carriage return per line,
      // which the session's output drops, so the session's count is the measure for both.
      bytes = sb;
      double const mib = static_cast<double>(sb) / (1 << 20);
      plain.push_back(mib / p.seconds);
      session.push_back(mib / s.seconds);
      plain_spent += p.seconds;
      session_spent += s.seconds;
      plain_start.push_back(p.startup * 1e3);
      session_start.push_back(s.startup * 1e3);
    }
    double const p = median(plain), s = median(session);
    fmt::print("{:<26} {:>8.1f} {:>9.1f} ±{:<6.1f} {:>9.1f} ±{:<6.1f} {:>7.2f} {:>9.0f} / {:<4.0f} ms {:>5}{}\n",
               w.name, static_cast<double>(bytes) / (1 << 20), p, spread(plain) / 2, s, spread(session) / 2, s / p,
               median(plain_start), median(session_start), plain.size(),
               s / p < 0.9 ? "  session behind (under 0.9)" : "");
  }

  fmt::print("load afterwards {}\n", load_text());
  // The reader's own cost per chunk, early and late in a 2,000,000-line output, and on lines
  // longer than a prompt line can be.
  if (!chosen("reader")) return 0;
  std::string const output = seq_output(2'000'000);
  std::string long_output;
  for (int i = 0; i < 5000; ++i) long_output += long_line + "\r\n";
  std::vector<double> early, late, long_lines;
  for (int r = 0; r < runs; ++r) {
    auto const costs = replay(output, bench.dir() / "replay.txt");
    std::size_t const k = std::min<std::size_t>(1000, costs.size() / 2);
    early.push_back(median(std::vector<double>(costs.begin(), costs.begin() + static_cast<long>(k))));
    late.push_back(median(std::vector<double>(costs.end() - static_cast<long>(k), costs.end())));
    long_lines.push_back(median(replay(long_output, bench.dir() / "replay.txt")));
  }
  double const e = median(early), l = median(late);
  fmt::print("reader cost per 4 KiB chunk over 2,000,000 lines (median of the first/last 1000 chunks, median of {} runs):\n"
             "  start {:.2f} us (range {:.2f}), end {:.2f} us (range {:.2f}), end/start {:.2f}\n",
             runs, e, spread(early), l, spread(late), l / e);
  fmt::print("reader cost per 4 KiB chunk of 3000-char lines: {:.2f} us (range {:.2f})\n", median(long_lines),
             spread(long_lines));
  return 0;
}
