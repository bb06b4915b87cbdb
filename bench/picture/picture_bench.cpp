// Scaling a 24-megapixel photo to a 1568-pixel long side, JPEG out at quality 85: our picture
// normalisation against vipsthumbnail, for a JPEG and a PNG source. Each run is a separate
// process that reads the file, scales it and writes the JPEG; its wall-clock time, processor
// time (user and system, all threads) and peak resident memory come from the kernel. Rounds
// alternate the programs, so a change of the machine's load falls on both alike. Then pictures
// whose cost grows with their structure rather than their size, each alone and eight at once
// beside a small one (hostile_bench.hpp).
//
//   bench_picture [--runs N] [--only-hostile] [work-folder]
//
//   --runs N      rounds (default 5); each figure is the median of the rounds, lowest and
//                 highest beside it.
//   --only-hostile  only the structures' rows.
//   work-folder   default <temp>/norvel-picture-bench, the pictures made on the first run.
#include "bench/child_run.hpp"
#include "bench/figures.hpp"
#include "bench/picture/hostile_bench.hpp"
#include "builtin_tools/image_tools/image_codec.hpp"

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using norvel::bench::load_average;
using norvel::bench::median;

constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;

// Photo-like content: smooth light across the frame, shapes with edges, and grain, so that
// both encoders meet what a camera writes rather than flat colour.
std::vector<std::uint8_t> photo() {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  std::uint64_t seed = 0x2545F4914F6CDD1DULL;
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      double const light = 0.5 + 0.5 * std::sin(x / 900.0) * std::cos(y / 700.0);
      bool const shape = (static_cast<int>(x / 300) + static_cast<int>(y / 250)) % 3 == 0;
      double const grain = static_cast<double>(seed % 17) - 8.0;
      std::uint8_t* px = rgb.data() + (static_cast<std::size_t>(y) * kWidth + x) * 3;
      px[0] = static_cast<std::uint8_t>(std::clamp(40 + 170 * light + grain + (shape ? 30 : 0), 0.0, 255.0));
      px[1] = static_cast<std::uint8_t>(std::clamp(60 + 120 * light + grain + 40 * std::sin(x / 53.0), 0.0, 255.0));
      px[2] = static_cast<std::uint8_t>(std::clamp(90 + 100 * (1 - light) + grain - (shape ? 40 : 0), 0.0, 255.0));
    }
  return rgb;
}

void write_jpeg(fs::path const& file, std::vector<std::uint8_t> const& rgb) {
  FILE* out = std::fopen(file.c_str(), "wb");
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, out);
  info.image_width = kWidth;
  info.image_height = kHeight;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 92, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(rgb.data()) + static_cast<std::size_t>(info.next_scanline) * kWidth * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(out);
}

void write_png(fs::path const& file, std::vector<std::uint8_t> const& rgb) {
  FILE* out = std::fopen(file.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, out);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    png_write_row(png, const_cast<std::uint8_t*>(rgb.data()) + static_cast<std::size_t>(y) * kWidth * 3);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(out);
}

struct Sample {
  double wall_ms;
  double cpu_ms;
  double peak_mib;
};

Sample run(std::vector<std::string> const& argv) {
  auto const r = norvel::bench::run_child(argv);
  return {r.wall_ms, r.cpu_ms, static_cast<double>(r.peak_kib) / 1024.0};
}

// The child side: one normalisation, as a local file reference goes through it.
int scale_once(fs::path const& in, fs::path const& out) {
  std::string const bytes = norvel::bench::picture::read_all(in);
  auto encoded = norvel::tools::decode_and_resize_image(bytes);
  if (!encoded) {
    std::cerr << encoded.error().message << '\n';
    return 1;
  }
  std::ofstream(out, std::ios::binary) << encoded->jpeg;
  return 0;
}

std::string figure(std::vector<double> const& v, char const* unit) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format("{:7.1f} {} ({:.1f} - {:.1f})", median(v), unit, *lo, *hi);
}

struct Series {
  std::vector<std::string> argv;
  std::vector<double> wall = {}, cpu = {}, peak = {};
  void add(Sample const& s) {
    wall.push_back(s.wall_ms);
    cpu.push_back(s.cpu_ms);
    peak.push_back(s.peak_mib);
  }
};

void report(std::string const& what, Series const& ours, Series const& vips) {
  std::cout << fmt::format("{}\n", what);
  for (auto const* s : {&ours, &vips})
    std::cout << fmt::format("  {:<15} wall {:<28} cpu {:<28} peak {}\n", s == &ours ? "ours" : "vipsthumbnail",
                             figure(s->wall, "ms"), figure(s->cpu, "ms"), figure(s->peak, "MiB"));
  std::cout << fmt::format("  ours / vipsthumbnail: wall {:.2f}, cpu {:.2f}, peak memory {:.2f}\n",
                           median(ours.wall) / median(vips.wall), median(ours.cpu) / median(vips.cpu),
                           median(ours.peak) / median(vips.peak));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--once") return scale_once(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--try") return norvel::bench::picture::try_once(argv[2], argv[3]);
  if (argc >= 4 && std::string(argv[1]) == "--crowd")
    return norvel::bench::picture::crowd(argv[2], argv[3], std::vector<fs::path>(argv + 4, argv + argc));
  int runs = 5;
  bool only_hostile = false;
  fs::path work = fs::temp_directory_path() / "norvel-picture-bench";
  for (int i = 1; i < argc; ++i) {
    std::string const arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::stoi(argv[++i]));
    else if (arg == "--only-hostile") only_hostile = true;
    else work = arg;
  }
  std::string const self = fs::absolute(argv[0]).string();
  if (only_hostile) {
    norvel::bench::picture::hostile_rows(work, self, runs);
    return 0;
  }
  fs::path const jpeg = work / "photo.jpg";
  fs::path const png = work / "photo.png";
  if (!fs::exists(work / ".complete")) {
    std::cout << "making a " << kWidth << " x " << kHeight << " photo as JPEG and PNG under " << work << " ...\n";
    fs::create_directories(work);
    auto const rgb = photo();
    write_jpeg(jpeg, rgb);
    write_png(png, rgb);
    std::ofstream(work / ".complete") << "ok\n";
  }
  std::string const out = (work / "out.jpg").string();
  std::cout << fmt::format("{} x {} to a {} px long side, quality {}; JPEG {:.1f} MiB, PNG {:.1f} MiB; {} rounds; "
                           "load average before {}\n",
                           kWidth, kHeight, norvel::tools::IMAGE_MAX_SIDE, norvel::tools::IMAGE_JPEG_QUALITY,
                           static_cast<double>(fs::file_size(jpeg)) / 1048576.0,
                           static_cast<double>(fs::file_size(png)) / 1048576.0, runs, load_average());
  for (auto const& source : {jpeg, png}) {
    Series ours{{self, "--once", source.string(), out}};
    Series vips{{"vipsthumbnail", source.string(), "--size", std::to_string(norvel::tools::IMAGE_MAX_SIDE), "-o",
                 fmt::format("{}[Q={}]", out, norvel::tools::IMAGE_JPEG_QUALITY)}};
    run(ours.argv);  // warms the page cache and each program
    run(vips.argv);
    for (int round = 0; round < runs; ++round) {
      // Which goes first turns from round to round.
      if (round % 2 == 0) {
        ours.add(run(ours.argv));
        vips.add(run(vips.argv));
      } else {
        vips.add(run(vips.argv));
        ours.add(run(ours.argv));
      }
    }
    report(source.extension() == ".jpg" ? "24 MP JPEG" : "24 MP PNG", ours, vips);
  }
  std::cout << "load average after " << load_average() << '\n';
  norvel::bench::picture::hostile_rows(work, self, runs);
  return 0;
}
