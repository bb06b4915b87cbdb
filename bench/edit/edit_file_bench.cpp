// Time per edit_file call on large files: a fuzzy match without a line hint, and an exact match,
// each against plainly reading and rewriting the same file as the reference.
#include "builtin_tools/edit/edit_file.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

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

struct Scratch {
  fs::path dir;
  fs::path file;
  std::string content;
  Scratch(char const* name, int lines) {
    dir = fs::temp_directory_path() / ("norvel-edit-bench-" + std::string(name));
    fs::create_directories(dir);
    file = dir / "big.cpp";
    content = make_file(lines);
    reset();
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void reset() const { std::ofstream(file, std::ios::binary) << content; }
};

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

void run_edit(benchmark::State& state, Scratch const& scratch, std::string const& diff, double threshold) {
  nlohmann::json const args{{"file_path", scratch.file.string()}, {"diff", diff}, {"fuzzy_threshold", threshold}};
  for (auto _ : state) {
    state.PauseTiming();
    scratch.reset();
    state.ResumeTiming();
    auto r = norvel::tools::edit_file_execute(args);
    if (!r || r->find("已成功应用所有") != 0) {
      state.SkipWithError(r ? r->c_str() : r.error().message.c_str());
      break;
    }
  }
}

void BM_FuzzyNoHint20k(benchmark::State& state) {
  Scratch const scratch("fuzzy", 20'000);
  // A block a third of the way down: the scan starts at the middle and must reach it.
  run_edit(state, scratch, fuzzy_diff(6'000, 5), 0.8);
}

void BM_Exact200k(benchmark::State& state) {
  Scratch const scratch("exact", 200'000);
  run_edit(state, scratch, exact_diff(190'000, 3), 1.0);
}

void BM_ReferenceReadWrite200k(benchmark::State& state) {
  Scratch const scratch("reference", 200'000);
  for (auto _ : state) {
    std::ifstream in(scratch.file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::ofstream(scratch.dir / "copy.cpp", std::ios::binary) << ss.str();
  }
}

}  // namespace

BENCHMARK(BM_FuzzyNoHint20k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Exact200k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceReadWrite200k)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
