// Content search for a rare pattern over a large generated tree: grep_glob against ripgrep, each
// run as a separate process so that each pays its own start-up, with the same pattern, filter
// and number of threads. grep_glob runs twice per round: without folder limits, and held to the
// tree as a flow's call is (every path checked, nothing opened through a link).
//
//   bench_grep_glob [--baseline BIN] [--runs N] [tree-folder]
//
//   --baseline BIN  the same benchmark built from an earlier commit: its grep_glob runs in the
//                   same rounds, alternated with ours, and both are shown side by side.
//   --runs N        rounds (default 5); every figure is the median of the rounds, with the
//                   lowest and highest beside it: the wall-clock time of each run, and the
//                   processor time it took (user and system, all threads), which a machine busy
//                   with other work changes far less.
//   tree-folder     default <temp>/norvel-grep-bench, generated on the first run.
//
// Threads: both programs get one per processor the benchmark may run on, so `taskset -c 2-5
// bench_grep_glob` compares four threads against four; grep_glob's calling thread counts as one
// of them, since it searches too. A baseline is built with
//   git worktree add --detach /tmp/norvel-baseline <commit>
//   cmake -S /tmp/norvel-baseline --preset release && cmake --build /tmp/norvel-baseline/build/release --target bench_grep_glob
#include "bench/figures.hpp"
#include "builtin_tools/file_tools/grep_glob.hpp"

#include <boost/process.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/resource.h>

namespace fs = std::filesystem;
namespace bp = boost::process;

namespace {

using norvel::bench::median;
using norvel::bench::load_average;

constexpr int kFiles = 20'000;
constexpr std::size_t kTotalBytes = 210u * 1024 * 1024;
constexpr int kRareFiles = 12;
constexpr char const* kPattern = "ZQX_rare_marker_\\d{4}";
constexpr char const* kGlob = "*.txt";

std::uint64_t next(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

void generate(fs::path const& root) {
  static char const* const words[] = {"alpha", "beta", "gamma", "delta", "return", "value", "index",
                                      "config", "struct", "const", "void", "int", "if", "else", "while",
                                      "for", "数据", "处理", "服务", "请求", "the", "of", "and", "to"};
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  std::size_t const per_file = kTotalBytes / kFiles;
  for (int f = 0; f < kFiles; ++f) {
    fs::path dir = root / fmt::format("d{}", f % 40) / fmt::format("s{}", (f / 40) % 25);
    fs::create_directories(dir);
    std::string text;
    text.reserve(per_file + 128);
    bool const rare = f % (kFiles / kRareFiles) == 7;
    while (text.size() < per_file) {
      int const n = 4 + static_cast<int>(next(seed) % 10);
      for (int w = 0; w < n; ++w) {
        if (w) text += ' ';
        text += words[next(seed) % std::size(words)];
      }
      if (rare && next(seed) % 97 == 0) text += fmt::format(" ZQX_rare_marker_{}", 1000 + f % 9000);
      text += '\n';
    }
    std::ofstream(dir / fmt::format("file{}.{}", f, f % 10 == 0 ? "md" : "txt"), std::ios::binary) << text;
  }
  std::ofstream(root / ".complete") << "ok\n";
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

double children_cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

struct Times {
  double wall_ms;
  double cpu_ms;
};

Times run_once_timed(std::vector<std::string> const& argv) {
  double const cpu_before = children_cpu_ms();
  auto const start = std::chrono::steady_clock::now();
  fs::path const program = bp::search_path(argv[0]).empty() ? fs::path(argv[0]) : bp::search_path(argv[0]);
  bp::child child(program, bp::args(std::vector<std::string>(argv.begin() + 1, argv.end())), bp::std_out > bp::null);
  child.wait();
  double const ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (child.exit_code() != 0) throw std::runtime_error(fmt::format("{} failed with {}", argv[0], child.exit_code()));
  return {ms, children_cpu_ms() - cpu_before};
}

std::string figure(std::vector<double> const& ms) {
  auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());
  return fmt::format("{:7.1f} ms  ({:.1f} - {:.1f})", median(ms), *lo, *hi);
}

struct Series {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> wall;
  std::vector<double> cpu;
};

// One search in this process: the child side of a round.
int run_once(int argc, char** argv) {
  // --once PATH REGEX GLOB THREADS [confined]
  norvel::tools::FileToolContext ctx;
  ctx.grep_workers = std::max(1u, static_cast<unsigned>(std::stoul(argv[5])) - 1);
  if (argc > 6 && std::string(argv[6]) == "confined") {
    ctx.readable_folders = std::vector<fs::path>{argv[2]};
    norvel::common::FolderPermission folder;
    folder.path = argv[2];
    folder.read = true;
    ctx.limits = std::vector<norvel::common::FolderPermission>{folder};
  }
  auto out = norvel::tools::grep_glob_execute({{"path", argv[2]}, {"regex", argv[3]}, {"file_pattern", argv[4]}}, ctx);
  std::cout << (out ? *out : out.error().message) << '\n';
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "--once") return run_once(argc, argv);

  std::string baseline;
  int runs = 5;
  fs::path root = fs::temp_directory_path() / "norvel-grep-bench";
  for (int i = 1; i < argc; ++i) {
    std::string const arg = argv[i];
    if (arg == "--baseline" && i + 1 < argc) baseline = argv[++i];
    else if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::stoi(argv[++i]));
    else root = arg;
  }
  if (!fs::exists(root / ".complete")) {
    std::cout << "generating " << kFiles << " files under " << root << " ...\n";
    generate(root);
  }
  std::string const self = fs::absolute(argv[0]).string();
  std::string const threads = std::to_string(usable_processors());
  auto ours = [&](std::string const& program, char const* mode) {
    std::vector<std::string> argv{program, "--once", root.string(), kPattern, kGlob, threads};
    if (*mode) argv.emplace_back(mode);
    return argv;
  };
  std::vector<Series> series;
  if (!baseline.empty()) {
    series.push_back({"grep_glob before", ours(baseline, ""), {}});
    series.push_back({"grep_glob before, limited", ours(baseline, "confined"), {}});
  }
  series.push_back({"grep_glob", ours(self, ""), {}});
  series.push_back({"grep_glob, limited", ours(self, "confined"), {}});
  series.push_back({"rg", {"rg", "--no-config", "--no-ignore", "--line-number", "-j", threads, "--glob", kGlob, kPattern,
                           root.string()},
                    {}});

  std::string const load_before = load_average();
  for (auto& s : series) run_once_timed(s.argv);  // warm the page cache and each program
  // Rounds alternate the programs, so a change of the machine's load falls on all of them alike.
  for (int round = 0; round < runs; ++round)
    for (auto& s : series) {
      auto const t = run_once_timed(s.argv);
      s.wall.push_back(t.wall_ms);
      s.cpu.push_back(t.cpu_ms);
    }

  double const rg_wall = median(series.back().wall);
  double const rg_cpu = median(series.back().cpu);
  std::cout << fmt::format("{} files, {} threads, {} rounds; load average before {}, after {}\n", kFiles, threads,
                           runs, load_before, load_average());
  std::cout << fmt::format("{:<28} {:<28} {:<6} {:<28} {}\n", "", "wall: median (lowest - highest)", "x rg",
                           "processor: median (low - high)", "x rg");
  for (auto const& s : series)
    std::cout << fmt::format("{:<28} {:<28} {:<6.2f} {:<28} {:.2f}\n", s.name, figure(s.wall),
                             median(s.wall) / rg_wall, figure(s.cpu), median(s.cpu) / rg_cpu);
  if (!baseline.empty()) {
    auto after_before = [&](std::vector<double> Series::*times) {
      return fmt::format("{:.2f} without limits, {:.2f} limited", median(series[2].*times) / median(series[0].*times),
                         median(series[3].*times) / median(series[1].*times));
    };
    std::cout << "after / before, wall: " << after_before(&Series::wall) << "; processor: " << after_before(&Series::cpu)
              << "\n";
  }
  return 0;
}
