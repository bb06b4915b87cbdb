// The limits a skill package is unpacked under.
#pragma once

#include "extraction/limits.hpp"

namespace norvel::zip {

// What a skill package may unpack to. A skill is instructions with scripts and reference files:
// far smaller and fewer than the runtimes the shared limits are sized for, so a small archive
// cannot fill the skills folder (a gigabyte from a few megabytes) or flood it with files.
inline constexpr extraction::Limits skill_archive_limits{
    .max_entry_bytes = 256ull << 20,
    .max_total_bytes = 512ull << 20,
    .max_entries = 10'000,
    .max_ratio = extraction::default_limits.max_ratio,
    .ratio_floor_bytes = extraction::default_limits.ratio_floor_bytes,
    .max_text_bytes = extraction::default_limits.max_text_bytes,
};

}  // namespace norvel::zip
