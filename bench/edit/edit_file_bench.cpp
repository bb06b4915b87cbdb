// Time per edit_file call on large files: an exact match on 200,000 lines and a fuzzy match
// without a line hint on 20,000, each without folder limits and held to the file's folder as a
// flow's call is, against plainly reading and rewriting the same 200,000-line file.
//
//   bench_edit_file [--baseline BIN] [--rounds N] [--calls K]
//
//   --baseline BIN  the same benchmark built from an earlier commit: its calls run in the same
//                   rounds, alternated with ours, and both are shown side by side.
//   --rounds N      rounds (default 5); each round runs every case K times (default 5) in a
//                   process of its own, one process after the other.
//
// Every figure is the median of all calls of a case with the lowest and highest beside it: the
// wall-clock time of a call, and the processor time it took (user and system), which a machine
// busy with other work changes far less. The file is written back to its original content
// before each call, outside the timed part. A
// baseline is built with
//   git worktree add --detach /tmp/norvel-baseline <commit>
//   cmake -S /tmp/norvel-baseline --preset release && cmake --build /tmp/norvel-baseline/build/release --target bench_edit_file
#include "bench/figures.hpp"
#include "builtin_tools/edit/edit_file.hpp"

#include <boost/process.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace {

using norvel::bench::median;
using norvel::bench::load_average;

namespace fs = std::filesystem;
namespace bp = boost::process;
using Clock = std::chrono::steady_clock;

// Processor time of this process; each call runs on one thread.
double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::string code_line(int i) {
  static char const* const verbs[] = {"compute", "update", "render", "parse", "flush", "merge"};
  std::string indent(4 * (1 + i % 3), ' ');
  return indent + "auto value_" + std::to_string(i) + " = " + verbs[i % 6] + "(alpha_" +
         std::to_string(i % 97) + ", beta_" + std::to_string(i % 13) + ") + " + std::to_string(i * 7) + ";";
}

std::string make_file(int lines) {
  std::string out;
  out.reserve(static_cast<std::size_t>(lines) * 56);
  for (int i = 0; i < lines; ++i) out += code_line(i) + "\n";
  return out;
}

// The block's lines as the file has them, with one word changed per line: no exact occurrence.
std::string fuzzy_diff(int first, int count) {
  std::string search, replace;
  for (int i = first; i < first + count; ++i) {
    auto line = code_line(i);
    auto const at = line.find("alpha_");
    search += line.replace(at, 6, "gamma_") + "\n";
    replace += "// moved\n";
  }
  return "<<<<<<< SEARCH\n" + search + "=======\n" + replace + ">>>>>>> REPLACE\n";
}

std::string exact_diff(int first, int count) {
  std::string search;
  for (int i = first; i < first + count; ++i) search += code_line(i) + "\n";
  return "<<<<<<< SEARCH\n" + search + "=======\n// replaced\n>>>>>>> REPLACE\n";
}

struct Case {
  char const* name;
  int lines;
  bool limited;
  bool fuzzy;
};
constexpr Case kCases[] = {
    {"exact, 200k lines", 200'000, false, false},
    {"exact, 200k lines, limited", 200'000, true, false},
    {"fuzzy no hint, 20k lines", 20'000, false, true},
    {"fuzzy no hint, 20k lines, limited", 20'000, true, true},
};
constexpr char const* kReference = "plain read + write, 200k lines";

// K timed calls of one case in this process; prints the wall-clock and processor time of each in
// ms, one call per line.
int run_calls(std::string const& name, int calls) {
  fs::path const dir = fs::temp_directory_path() / fmt::format("norvel-edit-bench-{}", ::getpid());
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  fs::path const file = dir / "big.cpp";
  if (name == kReference) {
    std::ofstream(file, std::ios::binary) << make_file(200'000);
    for (int i = 0; i < calls; ++i) {
      double const cpu = cpu_ms();
      auto const start = Clock::now();
      std::ifstream in(file, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::ofstream(dir / "copy.cpp", std::ios::binary) << ss.str();
      std::cout << std::chrono::duration<double, std::milli>(Clock::now() - start).count() << ' ' << cpu_ms() - cpu
                << '\n';
    }
    return 0;
  }
  for (auto const& c : kCases) {
    if (name != c.name) continue;
    std::string const content = make_file(c.lines);
    nlohmann::json const args{{"file_path", file.string()},
                              {"diff", c.fuzzy ? fuzzy_diff(c.lines * 3 / 10, 5) : exact_diff(c.lines * 95 / 100, 3)},
                              {"fuzzy_threshold", c.fuzzy ? 0.8 : 1.0}};
    std::optional<std::vector<norvel::common::FolderPermission>> limits;
    if (c.limited) limits = std::vector<norvel::common::FolderPermission>{{dir.string(), true, true, false, true}};
    for (int i = 0; i < calls; ++i) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
      double const cpu = cpu_ms();
      auto const start = Clock::now();
      auto r = norvel::tools::edit_file_execute(args, limits);
      double const ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      double const cpu_used = cpu_ms() - cpu;
      if (!r || r->find("已成功应用所有") != 0) {
        std::cerr << (r ? *r : r.error().message) << '\n';
        return 1;
      }
      std::cout << ms << ' ' << cpu_used << '\n';
    }
    return 0;
  }
  std::cerr << "no case " << name << '\n';
  return 1;
}

struct Times {
  std::vector<double> wall;
  std::vector<double> cpu;
};

Times child_times(std::string const& program, std::string const& name, int calls) {
  bp::ipstream out;
  bp::child child(program, "--calls-of", name, std::to_string(calls), bp::std_out > out);
  Times t;
  // A baseline built before processor times were printed gives the wall-clock time alone.
  for (std::string line; std::getline(out, line);) {
    std::istringstream fields(line);
    double wall = 0, cpu = std::nan("");
    if (!(fields >> wall)) continue;
    fields >> cpu;
    t.wall.push_back(wall);
    t.cpu.push_back(cpu);
  }
  child.wait();
  if (child.exit_code() != 0 || t.wall.size() != static_cast<std::size_t>(calls))
    throw std::runtime_error(fmt::format("{} failed on '{}'", program, name));
  return t;
}

std::string figure(std::vector<double> const& ms) {
  auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());
  return fmt::format("{:7.2f} ms  ({:.2f} - {:.2f})", median(ms), *lo, *hi);
}

struct Series {
  std::string label;
  std::string program;
  std::string name;
  Times times;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--calls-of") return run_calls(argv[2], std::stoi(argv[3]));
  std::string baseline;
  int rounds = 5, calls = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string const arg = argv[i];
    if (arg == "--baseline") baseline = argv[i + 1];
    else if (arg == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
    else if (arg == "--calls") calls = std::max(1, std::stoi(argv[i + 1]));
  }
  std::string const self = fs::absolute(argv[0]).string();
  std::vector<Series> series;
  series.push_back({kReference, self, kReference, {}});
  for (auto const& c : kCases) {
    if (!baseline.empty()) series.push_back({std::string(c.name) + ", before", baseline, c.name, {}});
    series.push_back({c.name, self, c.name, {}});
  }
  std::string const load_before = load_average();
  for (int round = 0; round < rounds; ++round)
    for (auto& s : series) {
      auto t = child_times(s.program, s.name, calls);
      s.times.wall.insert(s.times.wall.end(), t.wall.begin(), t.wall.end());
      s.times.cpu.insert(s.times.cpu.end(), t.cpu.begin(), t.cpu.end());
    }
  double const reference_wall = median(series.front().times.wall);
  double const reference_cpu = median(series.front().times.cpu);
  std::cout << fmt::format("{} rounds of {} calls; load average before {}, after {}\n", rounds, calls, load_before,
                           load_average());
  std::cout << fmt::format("{:<36} {:<30} {:<5} {:<30} {}\n", "", "wall: median (lowest - highest)", "x r+w",
                           "processor: median (low - high)", "x r+w");
  for (auto const& s : series)
    std::cout << fmt::format("{:<36} {:<30} {:<5.2f} {:<30} {:.2f}\n", s.label, figure(s.times.wall),
                             median(s.times.wall) / reference_wall, figure(s.times.cpu),
                             median(s.times.cpu) / reference_cpu);
  if (!baseline.empty())
    for (std::size_t i = 1; i + 1 < series.size(); i += 2)
      std::cout << fmt::format("after / before, {}: wall {:.2f}, processor {:.2f}\n", series[i + 1].label,
                               median(series[i + 1].times.wall) / median(series[i].times.wall),
                               median(series[i + 1].times.cpu) / median(series[i].times.cpu));
  return 0;
}
