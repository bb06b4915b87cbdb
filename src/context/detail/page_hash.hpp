// The key hash shared by the page-table generator and the lookup, so both pick the same slot.
#pragma once

#include <cstdint>
#include <string_view>

namespace norvel::context::detail {

constexpr std::uint64_t page_key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace norvel::context::detail
