// Unpacking a runtime-sized archive (20,000 files, about 200 MB) with the runtime extraction
// against unzip and tar: each run is a separate process, timed from start to exit, with its peak
// resident memory from the kernel. Ours reads the archive from its file, as the installer reads
// the downloaded one.
//
//   bench_extract [work-folder]     (default: <temp>/norvel-extract-bench; archives made on the first run)
#include "bench/child_run.hpp"
#include "runtime_manager/extract.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// These sizes are not recorded in the work folder: archives from an earlier run are reused as they
// are, so after changing a size or the generator, delete that folder.
constexpr int kFiles = 20'000;
constexpr std::size_t kTotalBytes = 200u * 1024 * 1024;
// Must be at least 1, since measure() reads the front of its sorted samples.
constexpr int kRuns = 5;

// A xorshift step that updates the caller's state in place. The state must not start at zero,
// which the shifts would keep at zero for ever.
std::uint64_t next(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Source-like text with a share of incompressible bytes, spread over nested folders the way a
// runtime's library tree is.
void generate(fs::path const& root) {
  static char const* const words[] = {"function", "return", "const", "module", "exports", "require", "value",
                                      "index", "this", "self", "import", "def", "class", "None", "true", "if"};
  // A fixed seed gives the same tree contents on every generation.
  std::uint64_t seed = 0x2545F4914F6CDD1DULL;
  // Integer division: 209,715,200 / 20,000 gives 10,485 bytes, which each file reaches or passes
  // by less than one appended piece.
  std::size_t const per_file = kTotalBytes / kFiles;
  for (int f = 0; f < kFiles; ++f) {
    // The three indexes give 16 * 60 * 4 = 3,840 folders, after which the pattern repeats, so each
    // holds five or six files. File 1000 lands in lib8/pkg2/sub1.
    fs::path const dir = root / "runtime" / fmt::format("lib{}", f % 16) / fmt::format("pkg{}", (f / 16) % 60) /
                         fmt::format("sub{}", (f / 960) % 4);
    fs::create_directories(dir);
    std::string data;
    data.reserve(per_file + 64);
    // One file in eight, 2,500 in all, is filled with raw generator output, 8 bytes at a time.
    bool const binary = f % 8 == 0;
    while (data.size() < per_file) {
      if (binary) {
        auto const v = next(seed);
        data.append(reinterpret_cast<char const*>(&v), sizeof v);
      } else {
        data += words[next(seed) % std::size(words)];
        data += next(seed) % 9 == 0 ? '\n' : ' ';
      }
    }
    std::ofstream(dir / fmt::format("f{}.{}", f, binary ? "so" : "js"), std::ios::binary) << data;
  }
}

struct Sample {
  double ms;
  long peak_kib;
};

Sample run(std::vector<std::string> const& argv) {
  auto const r = norvel::bench::run_child(argv);
  return {r.wall_ms, r.peak_kib};
}

struct Summary {
  double median_ms, min_ms, max_ms;
  long median_kib;
};

// Emptying and recreating the target happens outside the timed run, so every run unpacks into an
// existing, empty folder.
Summary measure(std::vector<std::string> const& argv, fs::path const& target) {
  std::vector<Sample> samples;
  for (int i = 0; i <= kRuns; ++i) {
    fs::remove_all(target);
    fs::create_directories(target);
    auto const s = run(argv);
    if (i > 0) samples.push_back(s);  // the first run warms the page cache
  }
  fs::remove_all(target);
  std::vector<double> ms;
  std::vector<long> kib;
  for (auto const& s : samples) {
    ms.push_back(s.ms);
    kib.push_back(s.peak_kib);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(kib.begin(), kib.end());
  // Times and memory are sorted separately, so the two medians may come from different runs. With
  // five samples the middle one is index 2.
  return {ms[ms.size() / 2], ms.front(), ms.back(), kib[kib.size() / 2]};
}

// The child side of a measurement: one extraction in a fresh process, so the peak memory counts
// nothing of the benchmark's own. Any format other than "zip" is unpacked as tar.gz, and a failure
// becomes exit status 1, which ends the parent's benchmark.
int extract_once(std::string const& format, fs::path const& archive, fs::path const& target) {
  norvel::extraction::ArchiveInput const input(archive);
  boost::asio::io_context io;
  auto queue = norvel::runtimes::PercentQueue::make(io.get_executor(), 64);
  auto done = format == "zip" ? norvel::runtimes::extract_zip_archive(input, target, "", queue.first)
                              : norvel::runtimes::extract_tar_gz_archive(input, target, "", queue.first);
  if (!done) std::cerr << done.error().message << '\n';
  return done ? 0 : 1;
}

// Ratios are ours divided by theirs, so below 1 favours ours: 900 ms against 1,200 ms prints 0.75.
void report(std::string const& what, Summary const& ours, std::string const& reference, Summary const& theirs) {
  std::cout << fmt::format(
      "{:<7} ours {:8.1f} ms (min {:.1f}, max {:.1f}), {:>7} KiB peak | {:<5} {:8.1f} ms (min {:.1f}, max {:.1f}), "
      "{:>7} KiB peak | time ratio {:.2f}, memory ratio {:.2f}\n",
      what, ours.median_ms, ours.min_ms, ours.max_ms, ours.median_kib, reference, theirs.median_ms, theirs.min_ms,
      theirs.max_ms, theirs.median_kib, ours.median_ms / theirs.median_ms,
      static_cast<double>(ours.median_kib) / static_cast<double>(theirs.median_kib));
}

}  // namespace

int main(int argc, char** argv) {
  // Checked first, because otherwise "--once" would be taken for the work folder.
  if (argc == 5 && std::string(argv[1]) == "--once") return extract_once(argv[2], argv[3], argv[4]);
  fs::path const work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "norvel-extract-bench";
  fs::path const zip = work / "runtime.zip";
  fs::path const tar_gz = work / "runtime.tar.gz";
  // The marker is written last, so an interrupted generation starts over. Without it the whole
  // work folder is deleted, including anything else kept there.
  if (!fs::exists(work / ".complete")) {
    std::cout << "generating " << kFiles << " files and packing them under " << work << " ...\n";
    fs::remove_all(work);
    generate(work / "tree");
    // Packing from inside the tree makes entry names start at "runtime". The && chain returns a
    // failure of either packer.
    std::string const pack = fmt::format("cd '{}' && zip -qr '{}' runtime && tar -czf '{}' runtime", (work / "tree").string(),
                                         zip.string(), tar_gz.string());
    if (std::system(pack.c_str()) != 0) return 1;
    fs::remove_all(work / "tree");
    std::ofstream(work / ".complete") << "ok\n";
  }
  std::cout << fmt::format("{} files, {} MiB unpacked; zip {} MiB, tar.gz {} MiB; median of {} runs each\n", kFiles,
                           kTotalBytes >> 20, fs::file_size(zip) >> 20, fs::file_size(tar_gz) >> 20, kRuns);
  std::string const self = fs::absolute(argv[0]).string();
  fs::path const target = work / "out";
  auto const ours_zip = measure({self, "--once", "zip", zip.string(), target.string()}, target);
  // -o lets unzip overwrite without stopping to ask.
  auto const unzip = measure({"unzip", "-q", "-o", zip.string(), "-d", target.string()}, target);
  report("zip", ours_zip, "unzip", unzip);
  auto const ours_tar = measure({self, "--once", "tar", tar_gz.string(), target.string()}, target);
  // -C needs the folder to exist already, which measure() sees to before each run.
  auto const tar = measure({"tar", "-xzf", tar_gz.string(), "-C", target.string()}, target);
  report("tar.gz", ours_tar, "tar", tar);
  return 0;
}
