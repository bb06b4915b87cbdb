/*
 * Measures what hard-to-decode pictures cost the program's own image decoder, and how much a crowd
 * of them slows an ordinary JPEG decoded beside them. The pictures are generated once into a
 * directory under the work path and reused. For each measurement hostile_rows starts the program
 * again as a child, so that peak memory and processor time belong to one picture or one crowd. The
 * child runs try_once or crowd and leaves its result in a small text file, which the parent reads
 * after the child ends and folds into medians and ranges.
 */
#include "bench/picture/hostile_bench.hpp"

#include "bench/child_run.hpp"
#include "bench/figures.hpp"
#include "builtin_tools/image_tools/detail/raster.hpp"
#include "builtin_tools/image_tools/image_codec.hpp"
#include "support/hostile_pictures.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

namespace norvel::bench::picture {
namespace {

namespace fs = std::filesystem;
namespace hostile = norvel::test::hostile;
using Clock = std::chrono::steady_clock;

// As a local file reference goes: the share first, judged from the head, then the decode.
Result<tools::EncodedImage> normalise(std::string const& bytes) {
  // substr stops at the end of a picture shorter than IMAGE_HEAD_BYTES, so the full length is
  // passed separately.
  auto share = tools::reserve_decode_share(std::string_view(bytes).substr(0, tools::IMAGE_HEAD_BYTES), bytes.size());
  return tools::decode_and_resize_image(bytes, std::move(share));
}

// Xorshift from a fixed seed: the same length gives the same bytes on every run, so the files made
// from it are reproducible. The seed must not be zero, or every byte would be zero.
std::vector<std::uint8_t> noise(std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  for (auto& b : out) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    b = static_cast<std::uint8_t>(seed);
  }
  return out;
}

// A photo-like picture small enough for the small pictures' budget.
std::string small_jpeg() {
  tools::detail::Raster raster{1024, 768, std::vector<std::uint8_t>(1024u * 768 * 3)};
  auto grain = noise(raster.rgb.size());
  for (std::size_t i = 0; i < raster.rgb.size(); ++i) {
    // Three bytes make a pixel: byte 3075 belongs to pixel 1025, which is x 1, y 1.
    std::size_t const x = (i / 3) % 1024, y = i / 3 / 1024;
    // The waves span 38 to 218 and the grain adds -8 to 8, so values stay within 30 to 226. Adding
    // i % 3 to the phase makes the three channels differ.
    raster.rgb[i] = static_cast<std::uint8_t>(std::clamp(128 + 90 * std::sin(x / 70.0 + (i % 3)) * std::cos(y / 50.0) +
                                                             (grain[i] % 17) - 8.0,
                                                         0.0, 255.0));
  }
  return tools::detail::encode_jpeg(raster, 90).value();
}

struct Structure {
  std::string label;
  std::string file;
  // Called only when the files are made, so building the list costs no encoding.
  std::function<std::string()> make;
  // Among the costliest: two of each make the eight of a crowd. Small ones are the costliest
  // the small pictures' budget takes.
  enum { alone, large_crowd, small_crowd } crowd = alone;
};

// File names must be unique, since each is written under its own name in one directory. The
// lambdas capture teal by value because they outlive this function.
std::vector<Structure> structures() {
  hostile::Colour const teal{20, 160, 150};
  return {
      {"PNG 100x100 behind 1000 text/profile chunks", "chunks.png",
       [=] { return hostile::png_with_inflating_chunks(100, 100, teal, 1000, 8u << 20); }, Structure::large_crowd},
      {"GIF 1x1 screen, 65535x65535 frame", "frame.gif",
       [] { return hostile::gif_with_large_frame(1, 1, 65535, 65535, false); }},
      {"GIF 1x1 screen, 65535x65535 interlaced frame", "frame-interlaced.gif",
       [] { return hostile::gif_with_large_frame(1, 1, 65535, 65535, true); }},
      {"GIF 10000x10000 screen and frame", "screen.gif",
       [] { return hostile::gif_with_large_frame(10000, 10000, 10000, 10000, false); }, Structure::large_crowd},
      {"GIF 8000x8000 interlaced", "screen-interlaced.gif",
       [] { return hostile::gif_with_large_frame(8000, 8000, 8000, 8000, true); }},
      {"BMP of 54 bytes claiming 10000x10000", "claiming.bmp", [] { return hostile::bmp_claiming(10000, 10000, 0); }},
      {"PNG 8000x8000 holding one row", "claiming.png", [] { return hostile::png_claiming(8000, 8000); }},
      {"JPEG 8192x8192, 99 arithmetic scans", "scans99.jpg",
       [] { return hostile::jpeg_arithmetic_scans(8192, 8192, 99); }, Structure::large_crowd},
      {"JPEG 1568x1568, 99 arithmetic scans", "scans99-small.jpg",
       [] { return hostile::jpeg_arithmetic_scans(1568, 1568, 99); }, Structure::small_crowd},
      {"GIF 1568x1568 screen and frame", "screen-small.gif",
       [] { return hostile::gif_with_large_frame(1568, 1568, 1568, 1568, false); }, Structure::small_crowd},
      {"PNG 1568x1568 flat interlaced", "flat-interlaced-small.png",
       [=] { return hostile::flat_png(1568, 1568, teal, true); }, Structure::small_crowd},
      {"JPEG 8192x8192, 189 arithmetic scans", "scans189.jpg",
       [] { return hostile::jpeg_arithmetic_scans(8192, 8192, 189); }},
      {"PNG 11585x11585 flat (the largest)", "flat.png", [=] { return hostile::flat_png(11585, 11585, teal); }, Structure::large_crowd},
      {"PNG 16384x16384 flat", "flat-huge.png", [=] { return hostile::flat_png(16384, 16384, teal); }},
      {"PNG 8000x8000 flat interlaced", "flat-interlaced.png", [=] { return hostile::flat_png(8000, 8000, teal, true); }},
      {"WebP 6320x6320 flat", "flat.webp", [=] { return hostile::flat_webp(6320, 6320, teal); }},
      // The encoder takes no more blocks of noise than this: their modes would not fit its first part.
      {"WebP 2048x2048 noise, lossy q100", "noise.webp", [] { return hostile::noisy_webp(2048, false); }},
      // The largest lossless noise within the 50 MiB a local picture may have.
      {"WebP 4096x4096 noise, lossless", "noise-lossless.webp", [] { return hostile::noisy_webp(4096, true); }},
      {"WebP 1568x1568 noise, lossless", "noise-lossless-small.webp", [] { return hostile::noisy_webp(1568, true); },
       Structure::small_crowd},
      {"WebP claiming 16383x16383", "claiming.webp",
       [=] { return hostile::webp_claiming(hostile::flat_webp(16, 16, teal), 16383, 16383); }},
  };
}

// One entry per counted round; the warm-up run is left out.
struct Figures {
  std::vector<double> wall, cpu, peak;
};

struct Outcome {
  int status;
  double wall_ms, cpu_ms, peak_mib;
};

// A refusal is an outcome here, not a failed benchmark.
Outcome run_child(std::vector<std::string> const& argv) {
  auto const m = bench::measure_child(argv);
  return {m.status, m.run.wall_ms, m.run.cpu_ms, static_cast<double>(m.run.peak_kib) / 1024.0};
}

// Needs at least one value, so runs must be 1 or more. The values 12.4, 13.1 and 15.6 print as "13
// (12-16)".
std::string figure(std::vector<double> const& v) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format("{:.0f} ({:.0f}-{:.0f})", median(v), *lo, *hi);
}

}  // namespace

std::string read_all(fs::path const& file) {
  // In one read into a string of the file's size, as the program reads a picture.
  std::ifstream in(file, std::ios::binary);
  // file_size throws if the file is missing, before anything is read.
  std::string bytes(fs::file_size(file), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Returns 0 for a refusal too, so the parent shows the reason as this structure's answer. The
// parameters follow the order of the arguments after --try.
int try_once(fs::path const& in, fs::path const& outcome) {
  auto const encoded = normalise(read_all(in));
  std::string text = encoded ? fmt::format("answered {}x{}", encoded->width, encoded->height)
                             : "refused: " + encoded.error().message;
  std::string const prefix = "图片解码失败（不支持的格式或文件损坏）: ";
  // Drops the general decode-failure wording so the table keeps the specific reason; a text
  // without it is left as it is.
  if (auto at = text.find(prefix); at != std::string::npos) text.erase(at, prefix.size());
  std::ofstream(outcome) << text;
  return 0;
}

int crowd(fs::path const& outcome, fs::path const& small, std::vector<fs::path> const& others) {
  std::string const small_bytes = read_all(small);
  // Gives milliseconds for one decode of the small picture. A refusal ends the process with status
  // 1, which the parent reports as a failed crowd.
  auto timed = [&small_bytes] {
    auto const start = Clock::now();
    if (!normalise(small_bytes)) std::exit(1);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // The first decode is thrown away, so one-time costs do not count in the figure for the picture
  // alone.
  timed();
  double const alone = timed();
  // Filled completely before any thread starts: the threads hold references into it, and reading
  // files must not overlap the timed decode.
  std::vector<std::string> bytes;
  for (auto const& file : others) bytes.push_back(read_all(file));
  std::atomic<std::size_t> started{0};
  std::vector<std::thread> threads;
  for (auto const& b : bytes)
    threads.emplace_back([&started, &b] {
      // Counted before the decode begins, so the wait below shows only that every thread is
      // running.
      ++started;
      (void)normalise(b);
    });
  while (started < threads.size()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well into their decodes
  double const beside = timed();
  for (auto& t : threads) t.join();
  // Two numbers in this order, alone then beside; hostile_rows reads them back the same way.
  std::ofstream(outcome) << alone << ' ' << beside;
  return 0;
}

void hostile_rows(fs::path const& work, std::string const& self, int runs) {
  fs::path const dir = work / "hostile";
  auto const list = structures();
  // The marker is written last, so an interrupted generation starts over. With the marker present
  // nothing is remade: after changing structures(), delete this directory.
  if (!fs::exists(dir / ".complete")) {
    std::cout << "making the structures under " << dir << " ...\n";
    fs::create_directories(dir);
    for (auto const& s : list) std::ofstream(dir / s.file, std::ios::binary) << s.make();
    std::ofstream(dir / "small.jpg", std::ios::binary) << small_jpeg();
    std::ofstream(dir / ".complete") << "ok\n";
  }
  // All children share this file, which works because they run one after another and each
  // overwrites it.
  std::string const outcome = (dir / "outcome.txt").string();
  std::cout << fmt::format("\neach structure alone, {} rounds: ms of processor time, ms of wall time, MiB of peak "
                           "memory, median (lowest-highest); load average before {}\n",
                           runs, load_average());
  for (auto const& s : list) {
    fs::path const file = dir / s.file;
    std::vector<std::string> const argv = {self, "--try", file.string(), outcome};
    // An uncounted run, so the first counted round does not pay for a cold file cache.
    run_child(argv);
    Figures f;
    std::vector<std::string> said;
    for (int round = 0; round < runs; ++round) {
      auto const r = run_child(argv);
      if (r.status != 0) std::cerr << "failed: " << s.label << '\n';
      f.wall.push_back(r.wall_ms);
      f.cpu.push_back(r.cpu_ms);
      f.peak.push_back(r.peak_mib);
      std::string const text = read_all(outcome);
      // Keeps each distinct answer once; more than one in the table means the rounds disagreed.
      if (std::find(said.begin(), said.end(), text) == said.end()) said.push_back(text);
    }
    std::string answers;
    for (auto const& a : said) answers += (answers.empty() ? "" : " | ") + a;
    std::cout << fmt::format("  {:<46} {:>8.1f} KiB  cpu {:<16} wall {:<16} peak {:<14} {}\n", s.label,
                             static_cast<double>(fs::file_size(file)) / 1024.0, figure(f.cpu), figure(f.wall),
                             figure(f.peak), answers);
  }

  for (auto const kind : {Structure::large_crowd, Structure::small_crowd}) {
    // Four fixed arguments come before the crowd's files, hence the 4 subtracted when the crowd's
    // size is printed.
    std::vector<std::string> argv = {self, "--crowd", outcome, (dir / "small.jpg").string()};
    std::string names;
    for (auto const& s : list)
      if (s.crowd == kind) {
        // Four structures are marked for each kind, so two of each give eight decodes at once.
        for (int twice = 0; twice < 2; ++twice) argv.push_back((dir / s.file).string());
        names += (names.empty() ? "" : ", ") + s.label;
      }
    std::vector<double> alone, beside, wall;
    for (int round = 0; round < runs; ++round) {
      auto const r = run_child(argv);
      if (r.status != 0) std::cerr << "failed: the crowd\n";
      std::istringstream in(read_all(outcome));
      double a = 0, b = 0;
      in >> a >> b;
      alone.push_back(a);
      beside.push_back(b);
      // The child's whole life: reading the files, the decodes before the crowd and the 100 ms
      // pause are included.
      wall.push_back(r.wall_ms);
    }
    std::cout << fmt::format("\na 1024x768 JPEG beside {} at once (two each of: {}), {} rounds:\n  alone {} ms, "
                             "beside them {} ms; the whole crowd {} ms\n",
                             argv.size() - 4, names, runs, figure(alone), figure(beside), figure(wall));
  }
  std::cout << "load average after " << load_average() << '\n';
}

}  // namespace norvel::bench::picture
