// What every fuzz target shares: the input as text, and the failed property that ends the run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace norvel::fuzz {

inline std::string_view as_text(std::uint8_t const* data, std::size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<char const*>(data), size);
}

// Aborts, so libFuzzer keeps the input as a crash and a replay of it fails.
[[noreturn]] inline void fail(char const* property, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property failed: %s\n", property);
  if (!detail.empty()) {
    constexpr std::size_t shown = 2000;
    std::fprintf(stderr, "  %.*s%s\n", static_cast<int>(std::min(detail.size(), shown)), detail.data(),
                 detail.size() > shown ? " ..." : "");
  }
  std::abort();
}

inline void check(bool holds, char const* property, std::string_view detail = {}) {
  if (!holds) fail(property, detail);
}

// A small deterministic generator for the cut points of split-feed checks: the same input always
// gets the same cuts, so a failure replays.
class Cuts {
 public:
  explicit Cuts(std::string_view seed) {
    for (unsigned char c : seed) state_ = (state_ ^ c) * 0x100000001b3ull;
  }
  std::size_t below(std::size_t n) {
    state_ ^= state_ >> 33;
    state_ *= 0xff51afd7ed558ccdull;
    state_ ^= state_ >> 33;
    return n == 0 ? 0 : static_cast<std::size_t>(state_ % n);
  }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ull;
};

}  // namespace norvel::fuzz
