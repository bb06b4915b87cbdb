// Viewing a few lines of a large session output: what a view of lines 1-2, of two lines in the
// middle and of the tail costs in time and in peak memory, the output's index read from the
// file saved beside it (as after a restart) and kept in memory (as right after the command),
// against `head -n 2` and `tail -n 2` on the same file.
//
//   output_view_bench [GiB] [runs]   GiB: the output's size (default 1); runs: per figure
//                                    (default 7). The file is written once through the session's
//                                    writer path, in /var/tmp, and removed at the end.
#include "bench/figures.hpp"
#include "ht_integration/output_store.hpp"
#include "ht_integration/output_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace norvel::terminal;
using Clock = std::chrono::steady_clock;

namespace {

// A figure of /proc/self/status in KiB.
long status_kib(char const* name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key) {
    if (key == name) {
      in >> value;
      return value;
    }
    std::getline(in, unit);
  }
  return 0;
}

// The time of `work` and how far it raised this process's peak memory above what it held.
struct Sample {
  double seconds;
  double peak_mib;
};
Sample measure(std::function<void()> const& work) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is held now
  long const held = status_kib("VmRSS:");
  auto const start = Clock::now();
  work();
  double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds, static_cast<double>(status_kib("VmHWM:") - held) / 1024.0};
}

double spread(std::vector<double> const& v) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
}

void report(std::string const& name, std::vector<Sample> const& samples) {
  std::vector<double> t, m;
  for (auto const& s : samples) {
    t.push_back(s.seconds * 1000);
    m.push_back(s.peak_mib);
  }
  fmt::print("{:<48} {:>9.2f} ms (spread {:>8.2f})   peak +{:>6.1f} MiB (most {:.1f})\n", name,
             norvel::bench::median(t), spread(t), norvel::bench::median(m), *std::max_element(m.begin(), m.end()));
}

void fail_on(bool bad, std::string const& what) {
  if (!bad) return;
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  double const gib = argc > 1 ? std::atof(argv[1]) : 1.0;
  int const runs = argc > 2 ? std::atoi(argv[2]) : 7;
  auto const size = static_cast<std::uint64_t>(gib * static_cast<double>(1ULL << 30));
  fs::path const dir = fs::path("/var/tmp") / fmt::format("norvel-view-bench-{}", ::getpid());
  fs::create_directories(dir);
  fs::path const file = dir / "output.txt";

  OutputLimits limits;
  limits.session_bytes = size + (1 << 20);
  limits.total_bytes = 2 * size + (1 << 20);
  // The writer's store keeps the index of a file done lately in memory.
  auto const writer = std::make_shared<OutputStore>(dir, limits);
  {
    auto record = writer->open_session(file);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string piece;
    std::uint64_t line = 0, written = 0;
    auto const started = Clock::now();
    while (written < size) {
      piece.clear();
      while (piece.size() < (64 << 10)) piece += fmt::format("{:>10} an output line of a long command\n", ++line);
      auto admitted = record->admit(piece);
      out.write(piece.data(), static_cast<std::streamsize>(admitted.bytes));
      record->written(std::string_view(piece).substr(0, admitted.bytes));
      written += admitted.bytes;
      fail_on(!admitted.mark.empty(), "the output was cut");
    }
    out.close();
    record->finish();
    fmt::print("output: {:.2f} GiB, {} lines, written in {:.1f} s; load {}\n\n", static_cast<double>(written) / (1ULL << 30),
               line, std::chrono::duration<double>(Clock::now() - started).count(), norvel::bench::load_average());
  }

  auto view = [&](OutputStore& store, ViewRange range) {
    auto index = store.index_of(file);
    fail_on(!index, "no index");
    auto source = OutputSource::of_file(file, std::move(*index));
    fail_on(!source, "cannot open the output");
    auto viewed = view_output(*source, range, std::nullopt, 20'000);
    fail_on(!viewed || viewed->selected.lines.empty(), "nothing viewed");
  };
  std::uint64_t const lines = [&] {
    auto index = std::make_shared<OutputStore>(dir, limits)->index_of(file);
    return index->counts().lines();
  }();
  struct Case {
    std::string name;
    ViewRange range;
  };
  std::vector<Case> const cases{{"lines 1-2", {ViewRange::Kind::Lines, 1, 2}},
                                {"two lines in the middle", {ViewRange::Kind::Lines, std::min(lines, kMaxViewLines) / 2, std::min(lines, kMaxViewLines) / 2 + 1}},
                                {"tail", {}}};
  for (auto const& c : cases) {
    std::vector<Sample> saved, kept;
    for (int i = 0; i < runs; ++i) {
      saved.push_back(measure([&] {
        auto fresh = std::make_shared<OutputStore>(dir, limits);
        view(*fresh, c.range);
      }));
      kept.push_back(measure([&] { view(*writer, c.range); }));
    }
    report("ours, " + c.name + " (saved index)", saved);
    report("ours, " + c.name + " (index in memory)", kept);
  }
  for (std::string const command : {"head -n 2", "tail -n 2"}) {
    std::vector<Sample> samples;
    std::string const line = fmt::format("{} '{}' >/dev/null", command, file.string());
    for (int i = 0; i < runs; ++i)
      samples.push_back(measure([&] { fail_on(std::system(line.c_str()) != 0, "failed: " + line); }));
    report("reference, " + command + " (time only)", samples);
  }
  fmt::print("\nload {}\n", norvel::bench::load_average());
  std::error_code ec;
  fs::remove_all(dir, ec);
}
