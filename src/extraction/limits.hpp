// The limits every archive the program unpacks is held to, stated once.
#pragma once

#include <cstdint>
#include <string>

namespace norvel::extraction {

struct Limits {
  std::uint64_t max_entry_bytes;    // one entry, as it is written out
  std::uint64_t max_total_bytes;    // every entry together
  std::uint64_t max_entries;        // entries read, placed or not
  std::uint64_t max_ratio;          // written bytes per byte of the archive...
  std::uint64_t ratio_floor_bytes;  // ...judged only once this much is written
  std::uint64_t max_text_bytes;     // an entry read whole into memory (a manifest, a SKILL.md)
};

// Generous for real packages (a Node.js or Python runtime unpacks to a few hundred MiB in some
// ten thousand files at a ratio under 10), fatal for bombs. Sizes are counted while the data
// streams; what an archive declares is never trusted.
inline constexpr Limits default_limits{
    .max_entry_bytes = 2ull << 30,
    .max_total_bytes = 8ull << 30,
    .max_entries = 500'000,
    .max_ratio = 200,
    .ratio_floor_bytes = 64ull << 20,
    .max_text_bytes = 8ull << 20,
};

enum class LimitKind { entry_bytes, total_bytes, entries, ratio, text_bytes };

// What was exceeded, for the English and the Chinese error forms.
std::string limit_text_en(LimitKind kind, Limits const& limits);
std::string limit_text_zh(LimitKind kind, Limits const& limits);

}  // namespace norvel::extraction
