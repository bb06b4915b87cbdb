// Content search for a rare pattern over a large generated tree: grep_glob against ripgrep, both
// run as separate processes so that each pays its own start-up, with the same pattern and filter.
//
//   bench_grep_glob [tree-folder]     (default: <temp>/norvel-grep-bench; made on the first run)
#include "builtin_tools/file_tools/grep_glob.hpp"

#include <boost/process.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace bp = boost::process;

namespace {

constexpr int kFiles = 20'000;
constexpr std::size_t kTotalBytes = 210u * 1024 * 1024;
constexpr int kRareFiles = 12;
constexpr char const* kPattern = "ZQX_rare_marker_\\d{4}";
constexpr char const* kGlob = "*.txt";
constexpr int kRuns = 7;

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

double run_ms(std::vector<std::string> const& argv) {
  auto const start = std::chrono::steady_clock::now();
  bp::child child(bp::search_path(argv[0]).empty() ? fs::path(argv[0]) : bp::search_path(argv[0]),
                  bp::args(std::vector<std::string>(argv.begin() + 1, argv.end())), bp::std_out > bp::null);
  child.wait();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median_ms(std::vector<std::string> const& argv) {
  run_ms(argv);  // warm the page cache and the program
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) times.push_back(run_ms(argv));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--once") {
    norvel::tools::FileToolContext ctx;
    if (argc > 5) ctx.grep_workers = static_cast<unsigned>(std::stoul(argv[5]));
    auto const t0 = std::chrono::steady_clock::now();
    auto out = norvel::tools::grep_glob_execute({{"path", argv[2]}, {"regex", argv[3]}, {"file_pattern", argv[4]}}, ctx);
    if (std::getenv("NORVEL_BENCH_VERBOSE"))
      std::cerr << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() << " ms\n";
    std::cout << (out ? *out : out.error().message) << '\n';
    return out ? 0 : 1;
  }
  fs::path const root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "norvel-grep-bench";
  if (!fs::exists(root / ".complete")) {
    std::cout << "generating " << kFiles << " files under " << root << " ...\n";
    generate(root);
  }
  fs::path const self = fs::absolute(argv[0]);
  double const ours = median_ms({self.string(), "--once", root.string(), kPattern, kGlob});
  double const theirs = median_ms({"rg", "--no-config", "--no-ignore", "--line-number", "--glob", kGlob, kPattern,
                                   root.string()});
  std::cout << fmt::format("grep_glob {:.1f} ms, rg {:.1f} ms (median of {} runs); ratio grep_glob/rg = {:.2f}\n",
                           ours, theirs, kRuns, ours / theirs);
  return 0;
}
