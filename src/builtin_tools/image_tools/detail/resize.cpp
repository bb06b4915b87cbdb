#include "builtin_tools/image_tools/detail/raster.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <numbers>
#include <system_error>
#include <thread>
#include <utility>

namespace norvel::tools::detail {
namespace {

double sinc(double x) {
  if (x == 0.0) return 1.0;
  double const a = x * std::numbers::pi;
  return std::sin(a) / a;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// When shrinking, the kernel is stretched by the ratio so that every source pixel contributes.
struct Kernel {
  double ratio;
  double scale;
  double support;
  Kernel(std::uint32_t in, std::uint32_t out)
      : ratio(static_cast<double>(in) / out), scale(std::max(ratio, 1.0)), support(3.0 * scale) {}

  // The source positions [first, last) that output position `o` reads.
  std::pair<std::uint32_t, std::uint32_t> span(std::uint32_t o, std::uint32_t in) const {
    double const center = (o + 0.5) * ratio;
    auto const first = static_cast<std::uint32_t>(std::clamp(std::floor(center - support), 0.0, static_cast<double>(in)));
    auto const last = static_cast<std::uint32_t>(std::clamp(std::ceil(center + support), 0.0, static_cast<double>(in)));
    return {first, last};
  }
};

// The normalised taps of every output position along one axis, side by side.
struct AxisTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> offset;  // of the position's weights in `weights`
  std::vector<float> weights;

  AxisTaps(std::uint32_t in, std::uint32_t out) : first(out), count(out), offset(out) {
    Kernel const k(in, out);
    std::vector<double> w;
    for (std::uint32_t o = 0; o < out; ++o) {
      auto const [left, right] = k.span(o, in);
      double const center = (o + 0.5) * k.ratio;
      w.clear();
      double sum = 0;
      for (std::uint32_t i = left; i < right; ++i) {
        w.push_back(lanczos3((static_cast<double>(i) - center + 0.5) / k.scale));
        sum += w.back();
      }
      first[o] = left;
      count[o] = right - left;
      offset[o] = static_cast<std::uint32_t>(weights.size());
      for (double v : w) weights.push_back(static_cast<float>(sum != 0 ? v / sum : 0));
    }
  }
  std::uint32_t last(std::uint32_t o) const { return first[o] + count[o]; }  // one past
};

// The most output rows whose taps cover one source row: the rows being summed at once.
std::uint32_t most_open_rows(std::uint32_t in, std::uint32_t out) {
  Kernel const k(in, out);
  std::uint32_t most = 1;
  std::uint32_t oldest = 0;
  for (std::uint32_t o = 0; o < out; ++o) {
    auto const first = k.span(o, in).first;
    while (k.span(oldest, in).second <= first) ++oldest;
    most = std::max(most, o - oldest + 1);
  }
  return most;
}

// Rounds half up once clamped, which for values that are not negative is what rounding to the
// nearest gives, without a call to the library's rounding in the innermost loop.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

// Pictures from this many source pixels on are resampled on a thread of their own, which trails
// the decoder by at most this many rows.
constexpr std::uint64_t kHelperFromPixels = std::uint64_t{1} << 21;
constexpr std::uint32_t kHelperRows = 16;
// The thread, once it has caught up, sleeps until this many rows wait for it, so that it is not
// woken (a system call on each side) for every row.
constexpr std::uint32_t kHelperWakeRows = 8;

bool resampled_beside(PixelSize rows, PixelSize target) {
  return rows != target && std::uint64_t{rows.width} * rows.height >= kHelperFromPixels;
}

// The loops every source sample goes through, over contiguous floats that do not overlap, so
// the compiler vectorises them; on x86-64 they are also built for AVX2 and the processor picks.
// Each output value is the same sum in the same order either way, so the picture is too.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define NORVEL_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define NORVEL_WIDE_VECTORS
#endif

NORVEL_WIDE_VECTORS void widen(std::uint8_t const* __restrict in, float* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
}

NORVEL_WIDE_VECTORS void weigh_in(float* __restrict sum, float const* __restrict src, float w, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) sum[i] += w * src[i];
}

// A pixel's three samples and a spare, summed as one vector: left to the compiler, the loop
// over them became scalar sums and shuffles.
using Lanes = float __attribute__((vector_size(4 * sizeof(float))));

void spread_to_four(float const* __restrict sum, float* __restrict four, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    four[x * 4] = sum[x * 3];
    four[x * 4 + 1] = sum[x * 3 + 1];
    four[x * 4 + 2] = sum[x * 3 + 2];
    four[x * 4 + 3] = 0.0f;
  }
}

}  // namespace

// Vertical pass first: each source row, once made floats, is weighed into every open output row
// it is a tap of; an output row whose last tap has arrived is complete and goes through the
// horizontal pass. Both inner loops run over contiguous floats as vectors: the vertical one over a
// row's samples, the horizontal one over a pixel's four lanes (RGB and a spare), one tap at a time.
struct RowSink::Resampler {
  PixelSize in;
  PixelSize out;
  AxisTaps rows;
  AxisTaps columns;
  std::uint32_t open_capacity;
  std::vector<float> sums;    // open_capacity rows of in.width * 3
  std::vector<float> source;  // the row being weighed in
  std::vector<float> wide;    // a finished row spread to four lanes a pixel
  std::uint32_t next_open = 0;
  std::uint32_t next_close = 0;

  Resampler(PixelSize from, PixelSize to)
      : in(from),
        out(to),
        rows(from.height, to.height),
        columns(from.width, to.width),
        open_capacity(most_open_rows(from.height, to.height)),
        sums(static_cast<std::size_t>(open_capacity) * from.width * 3),
        source(static_cast<std::size_t>(from.width) * 3),
        wide(static_cast<std::size_t>(from.width) * 4 + 4) {}

  float* sum_row(std::uint32_t o) {
    return sums.data() + static_cast<std::size_t>(o % open_capacity) * in.width * 3;
  }

  void push(std::uint32_t y, std::uint8_t const* rgb, std::uint8_t* result) {
    std::size_t const n = static_cast<std::size_t>(in.width) * 3;
    float* const src = source.data();
    widen(rgb, src, n);
    while (next_open < out.height && rows.first[next_open] <= y) {
      std::fill_n(sum_row(next_open), n, 0.0f);
      ++next_open;
    }
    for (std::uint32_t o = next_close; o < next_open; ++o) {
      std::uint32_t const k = y - rows.first[o];
      if (k >= rows.count[o]) continue;
      float const w = rows.weights[rows.offset[o] + k];
      weigh_in(sum_row(o), src, w, n);
    }
    while (next_close < next_open && rows.last(next_close) <= y + 1) {
      finish_row(next_close, result);
      ++next_close;
    }
  }

  void finish_row(std::uint32_t o, std::uint8_t* result) {
    float const* const sum = sum_row(o);
    float* const four = wide.data();
    spread_to_four(sum, four, in.width);
    std::uint8_t* dst = result + static_cast<std::size_t>(o) * out.width * 3;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      float const* w = columns.weights.data() + columns.offset[x];
      float const* px = four + static_cast<std::size_t>(columns.first[x]) * 4;
      Lanes acc = {0.0f, 0.0f, 0.0f, 0.0f};
      for (std::uint32_t k = 0; k < columns.count[x]; ++k) {
        Lanes p;
        std::memcpy(&p, px + k * 4, sizeof p);
        acc += w[k] * p;
      }
      dst[x * 3] = to_byte(acc[0]);
      dst[x * 3 + 1] = to_byte(acc[1]);
      dst[x * 3 + 2] = to_byte(acc[2]);
    }
  }
};

// The resampling thread and the few rows it has yet to take, handed over under one lock: the
// decoder waits only when the thread is a whole window behind, the thread only when it has caught
// up, until a batch of rows has come. Its processor time is published after every row, for the
// decode's limit to count.
struct RowSink::Helper {
  Resampler& resampler;
  std::uint8_t* out;
  ThreadCpuClock clock;
  std::size_t stride;
  std::vector<std::uint8_t> slots;
  std::mutex mutex;
  std::condition_variable has_row;
  std::condition_variable has_room;
  std::uint32_t written = 0;  // rows handed over
  std::uint32_t taken = 0;    // rows resampled
  bool closed = false;        // no more rows come
  bool abandoned = false;     // and those waiting are not wanted
  std::atomic<std::int64_t> spent_ns{0};
  std::thread thread;

  Helper(Resampler& r, std::uint8_t* result, ThreadCpuClock c)
      : resampler(r),
        out(result),
        clock(std::move(c)),
        stride(static_cast<std::size_t>(r.in.width) * 3),
        slots(stride * kHelperRows),
        thread([this] { run(); }) {}

  ~Helper() { stop(true); }

  std::uint8_t* slot(std::uint32_t row) { return slots.data() + (row % kHelperRows) * stride; }

  void put(std::uint8_t const* rgb) {
    std::unique_lock lock(mutex);
    has_room.wait(lock, [this] { return written - taken < kHelperRows; });
    std::uint32_t const row = written;
    lock.unlock();
    // Only this thread moves `written`, and the slot is beyond every row the helper may read.
    std::memcpy(slot(row), rgb, stride);
    lock.lock();
    bool const wake = ++written - taken >= kHelperWakeRows;
    lock.unlock();
    if (wake) has_row.notify_one();
  }

  // With `abandon`, the rows not yet taken are dropped; else the helper takes them all first.
  void stop(bool abandon) {
    {
      std::lock_guard lock(mutex);
      closed = true;
      abandoned = abandoned || abandon;
    }
    has_row.notify_one();
    if (thread.joinable()) thread.join();
  }

  void run() {
    auto const start = clock ? clock() : std::chrono::nanoseconds{};
    std::unique_lock lock(mutex);
    for (;;) {
      if (taken == written) has_row.wait(lock, [this] { return closed || written - taken >= kHelperWakeRows; });
      if (abandoned || taken == written) break;
      std::uint32_t const row = taken;
      lock.unlock();
      resampler.push(row, slot(row), out);
      if (clock) spent_ns.store((clock() - start).count(), std::memory_order_relaxed);
      lock.lock();
      ++taken;
      has_room.notify_one();
    }
  }
};

RowSink::RowSink(PixelSize rows, PixelSize target, ThreadCpuClock helper_clock) {
  out_.width = target.width;
  out_.height = target.height;
  out_.rgb.resize(static_cast<std::size_t>(target.width) * target.height * 3);
  if (rows == target) return;
  resampler_ = std::make_unique<Resampler>(rows, target);
  if (!resampled_beside(rows, target)) return;
  try {
    helper_ = std::make_unique<Helper>(*resampler_, out_.rgb.data(), std::move(helper_clock));
  } catch (std::system_error const&) {
    // No thread to be had: the rows are resampled on the decoder's own.
  }
}

RowSink::~RowSink() = default;
RowSink::RowSink(RowSink&&) noexcept = default;

RowSink& RowSink::operator=(RowSink&& other) noexcept {
  if (this != &other) {
    helper_.reset();  // before what it works on
    resampler_ = std::move(other.resampler_);
    out_ = std::move(other.out_);
    pushed_ = other.pushed_;
    helper_ = std::move(other.helper_);
  }
  return *this;
}

void RowSink::push(std::uint8_t const* rgb) {
  if (resampler_) {
    if (pushed_ < resampler_->in.height) {
      if (helper_) helper_->put(rgb);
      else resampler_->push(pushed_, rgb, out_.rgb.data());
    }
  } else if (pushed_ < out_.height) {
    std::memcpy(out_.rgb.data() + static_cast<std::size_t>(pushed_) * out_.width * 3, rgb,
                static_cast<std::size_t>(out_.width) * 3);
  }
  ++pushed_;
}

Raster RowSink::finish() {
  if (helper_) {
    helper_->stop(false);
    helper_.reset();
  }
  return std::move(out_);
}

std::chrono::nanoseconds RowSink::helper_cpu() const {
  return helper_ ? std::chrono::nanoseconds(helper_->spent_ns.load(std::memory_order_relaxed)) : std::chrono::nanoseconds{};
}

std::uint64_t RowSink::held_bytes(PixelSize rows, PixelSize target) {
  using Wide = unsigned __int128;
  Wide total = Wide(target.width) * target.height * 3;
  if (rows != target) {
    std::uint64_t const w = rows.width;
    // Sums, the source row in floats and the four-lane row.
    total += (Wide(most_open_rows(rows.height, target.height)) * w * 3 + w * 3 + w * 4 + 4) * sizeof(float);
    if (resampled_beside(rows, target)) total += Wide(kHelperRows) * w * 3;  // the rows handed over
    // Taps: about six source positions a unit of shrink per output position, a float each,
    // beside three indices per position.
    auto taps = [](std::uint64_t in, std::uint64_t out) {
      double const scale = std::max(static_cast<double>(in) / static_cast<double>(out), 1.0);
      return Wide(out) * (static_cast<std::uint64_t>(std::ceil(6.0 * scale)) + 3) * sizeof(float) + Wide(out) * 12;
    };
    total += taps(rows.width, target.width) + taps(rows.height, target.height);
  }
  Wide const most = std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(total > most ? most : total);
}

Raster resize_lanczos3(Raster const& source, PixelSize target) {
  RowSink sink({source.width, source.height}, target);
  for (std::uint32_t y = 0; y < source.height; ++y)
    sink.push(source.rgb.data() + static_cast<std::size_t>(y) * source.width * 3);
  return sink.finish();
}

}  // namespace norvel::tools::detail
