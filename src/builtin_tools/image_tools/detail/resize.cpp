#include "builtin_tools/image_tools/detail/raster.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace norvel::tools::detail {
namespace {

double sinc(double x) {
  if (x == 0.0) return 1.0;
  double const a = x * std::numbers::pi;
  return std::sin(a) / a;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// The normalised taps of one output position along one axis.
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
};

// When shrinking, the kernel is stretched by the ratio so that every source pixel contributes.
std::vector<Taps> make_taps(std::uint32_t in, std::uint32_t out) {
  double const ratio = static_cast<double>(in) / out;
  double const scale = std::max(ratio, 1.0);
  double const support = 3.0 * scale;
  std::vector<Taps> taps(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    double const center = (o + 0.5) * ratio;
    auto const left = static_cast<std::size_t>(std::clamp(std::floor(center - support), 0.0, static_cast<double>(in)));
    auto const right = static_cast<std::size_t>(std::clamp(std::ceil(center + support), 0.0, static_cast<double>(in)));
    Taps& t = taps[o];
    t.first = left;
    double sum = 0;
    std::vector<double> w;
    for (std::size_t i = left; i < right; ++i) {
      w.push_back(lanczos3((static_cast<double>(i) - center + 0.5) / scale));
      sum += w.back();
    }
    for (double v : w) t.weights.push_back(static_cast<float>(sum != 0 ? v / sum : 0));
  }
  return taps;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

}  // namespace

// One output row at a time: the vertical pass fills a single float row of source width, the
// horizontal pass reads it, so no full-size intermediate picture is ever held.
Raster resize_lanczos3(Raster const& source, PixelSize target) {
  auto const columns = make_taps(source.width, target.width);
  auto const rows = make_taps(source.height, target.height);
  Raster out;
  out.width = target.width;
  out.height = target.height;
  out.rgb.resize(static_cast<std::size_t>(target.width) * target.height * 3);
  std::vector<float> line(static_cast<std::size_t>(source.width) * 3);
  std::size_t const stride = static_cast<std::size_t>(source.width) * 3;
  for (std::uint32_t y = 0; y < target.height; ++y) {
    std::fill(line.begin(), line.end(), 0.0f);
    auto const& rt = rows[y];
    for (std::size_t k = 0; k < rt.weights.size(); ++k) {
      float const w = rt.weights[k];
      std::uint8_t const* src = source.rgb.data() + (rt.first + k) * stride;
      for (std::size_t i = 0; i < stride; ++i) line[i] += w * src[i];
    }
    std::uint8_t* dst = out.rgb.data() + static_cast<std::size_t>(y) * target.width * 3;
    for (std::uint32_t x = 0; x < target.width; ++x) {
      auto const& ct = columns[x];
      float r = 0, g = 0, b = 0;
      for (std::size_t k = 0; k < ct.weights.size(); ++k) {
        float const w = ct.weights[k];
        float const* px = line.data() + (ct.first + k) * 3;
        r += w * px[0];
        g += w * px[1];
        b += w * px[2];
      }
      dst[x * 3] = to_byte(r);
      dst[x * 3 + 1] = to_byte(g);
      dst[x * 3 + 2] = to_byte(b);
    }
  }
  return out;
}

}  // namespace norvel::tools::detail
