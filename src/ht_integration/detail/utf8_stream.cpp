#include "ht_integration/detail/utf8_stream.hpp"

#include <cstddef>
#include <cstdint>

#include "common/text_scan.hpp"

namespace norvel::terminal::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at `i` (1 to 4), or 0 with `valid_prefix` telling how many bytes
// form the longest valid beginning of a sequence (at least 1 consumed on error).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& valid_prefix) {
  auto const b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t const lead = b(i);
  valid_prefix = 0;
  if (lead < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  valid_prefix = 1;
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return 0;
    std::uint8_t const c = b(i + k);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    ++valid_prefix;
  }
  return need;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    std::size_t const n = sequence_at(bytes, i, prefix);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += prefix == 0 ? 1 : prefix;
    }
  }
  return out;
}

std::size_t whole_text_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Most terminal output is ASCII.
    i += common::ascii_prefix(bytes.substr(i));
    if (i == bytes.size()) break;
    std::size_t prefix = 0;
    std::size_t const n = sequence_at(bytes, i, prefix);
    if (n > 0) {
      i += n;
      continue;
    }
    // A valid beginning that runs into the end of the data is a character cut in two.
    if (prefix > 0 && i + prefix == bytes.size()) return i;
    return std::string_view::npos;
  }
  return bytes.size();
}

}  // namespace norvel::terminal::detail
