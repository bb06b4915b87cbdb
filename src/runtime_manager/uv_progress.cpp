// Reading uv's standard error into download percentages.
#include "runtime_manager/python_bootstrap.hpp"

#include "common/result.hpp"
#include "common/utf8.hpp"
#include "runtime_manager/detail/text.hpp"

// Must stand before the include: pcre2.h uses it to map its unsuffixed names to the 8-bit
// functions, which fit char text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

namespace norvel::runtimes {
namespace {

// Where each reader's threshold starts: 5 and below are never sent, 6 is the lowest value that can
// be.
constexpr uint32_t start_threshold_percent = 5;

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

// Compiled once; null when the engine refuses the pattern, which leaves only the keyword rule.
pcre2_code const* size_pattern() {
  // A function-local static, so the first caller compiles and simultaneous callers wait for it.
  // The pointer handed out stays owned here.
  static std::unique_ptr<pcre2_code, CodeDeleter> const code = [] {
    // Groups 1 and 2 are the amount done and its unit, 3 and 4 the total and its unit.
    constexpr char pattern[] = R"((\d+(?:\.\d+)?)\s*([KMG]i?B)\s*/\s*(\d+(?:\.\d+)?)\s*([KMG]i?B))";
    int error = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, CodeDeleter>(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                                                  PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
  }();
  return code.get();
}

// Gives 0 for text that does not parse or is out of range. With PCRE2_UCP, \d also matches digits
// outside ASCII, which from_chars does not read; as a total they end in no percentage.
double number_of(std::string_view text) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return 0;
  return value;
}

// The pattern lets only K, M or G come first, so the default is G and the text is never empty.
// "KB" and "KiB" both count as 1024.
double unit_factor(std::string_view unit) {
  switch (unit.front()) {
    case 'K': return 1024.0;
    case 'M': return 1024.0 * 1024.0;
    default: return 1024.0 * 1024.0 * 1024.0;
  }
}

// "12.5 MiB / 50 MiB" is 13107200 of 52428800 bytes, a quarter; times 99 that is 24.75, cut to 24.
std::optional<uint32_t> size_percent(std::string_view line) {
  pcre2_code const* code = size_pattern();
  if (code == nullptr) return std::nullopt;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  if (!match) return std::nullopt;
  int const rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, match.get(), nullptr);
  // The result is one more than the highest group matched, so 5 means all four groups; no match
  // and errors are negative.
  if (rc < 5) return std::nullopt;
  PCRE2_SIZE const* ov = pcre2_get_ovector_pointer(match.get());
  auto group = [&](int i) { return line.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]); };
  double const done = number_of(group(1)) * unit_factor(group(2));
  double const total = number_of(group(3)) * unit_factor(group(4));
  if (!(total > 0)) return std::nullopt;
  double scaled = done / total * 99.0;
  // Two amounts that overflow to infinity divide to NaN, which must not reach the integer cast.
  if (std::isnan(scaled)) return 0;
  // More done than the total still gives 99; 100 never comes from here.
  scaled = std::clamp(scaled, 0.0, 99.0);
  return static_cast<uint32_t>(scaled);
}

std::optional<uint32_t> keyword_percent(std::string_view line) {
  // The furthest step is tested first, so it wins when a line holds several of the phrases.
  if (line.find("Installed Python") != std::string_view::npos) return 99;
  if (line.find("Downloaded") != std::string_view::npos) return 75;
  if (line.find("Downloading") != std::string_view::npos) return 30;
  return std::nullopt;
}

// One reader's rule: only values above its own threshold count; of those, only the ones that
// raise the run's highest value are sent.
class ReaderProgress {
 public:
  explicit ReaderProgress(std::shared_ptr<BootstrapProgress> shared) : shared_(std::move(shared)) {}

  void offer(std::optional<uint32_t> candidate) {
    if (!candidate) return;
    uint32_t const value = std::min<uint32_t>(*candidate, 99);
    if (value <= threshold_) return;
    // Raised even when the shared value is already higher and nothing is sent. If another reader
    // has reached 30, a 24 here passes this threshold but fails raise_to.
    threshold_ = value;
    if (shared_->raise_to(value)) shared_->sender.send(value);
  }

 private:
  std::shared_ptr<BootstrapProgress> shared_;
  uint32_t threshold_ = start_threshold_percent;
};

}  // namespace

// A failed exchange reloads previous, and the loop ends once the stored value is no longer lower.
// After a successful exchange previous still holds the old value, so the comparison tells whether
// this call did the raising; of two threads offering the same value only one gets true.
bool BootstrapProgress::raise_to(uint32_t value) {
  uint32_t previous = highest_percent.load();
  while (previous < value && !highest_percent.compare_exchange_weak(previous, value)) {
  }
  return previous < value;
}

std::string tail_chars(std::string_view text, std::size_t n) { return detail::last_chars(text, n); }

std::optional<uint32_t> uv_line_percent(std::string_view line, bool sizes) {
  if (sizes) {
    // Sizes go before words: a "Downloading" line with 12.5 MiB / 50 MiB counts as 24, not 30.
    if (auto by_size = size_percent(line)) return by_size;
  }
  return keyword_percent(line);
}

boost::asio::awaitable<std::string> parse_uv_progress(boost::asio::posix::stream_descriptor stream,
                                                      std::shared_ptr<BootstrapProgress> progress) {
  ReaderProgress reader(std::move(progress));
  std::string whole;
  std::string line;
  char buffer[1024];
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (n > 0) {
      std::string const chunk = common::lossy_utf8(std::string_view(buffer, n));
      whole += chunk;
      for (char c : chunk) {
        // A carriage return ends a line too, so a progress line redrawn in place is judged at each
        // redraw. "\r\n" leaves an empty line, which is skipped.
        if (c != '\n' && c != '\r') {
          line.push_back(c);
          continue;
        }
        if (!line.empty()) reader.offer(uv_line_percent(line));
        line.clear();
      }
    }
    if (ec == boost::asio::error::eof) break;
    if (ec) {
      // Ends the reading like a normal end: the caller still gets the text collected so far.
      spdlog::warn("[PythonBootstrap] stderr read error: {}", os_error(ec).message);
      break;
    }
  }
  // A last line without its end is judged by its words only.
  if (!line.empty()) reader.offer(uv_line_percent(line, false));
  co_return whole;
}

}  // namespace norvel::runtimes
