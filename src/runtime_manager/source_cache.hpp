// The memory of the download source that last worked for each runtime, kept for one week.
#pragma once

#include "common/records/source_cache.hpp"
#include "runtime/clock.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::runtimes {

inline constexpr uint64_t source_cache_validity_secs = 604800;

// .source_cache.json in the runtimes folder; nothing when that folder is unknown.
std::optional<std::filesystem::path> source_cache_path();

// Empty when there is no usable file; read and parse failures are logged as warnings.
common::SourceCache load_source_cache();

// Records `url` as the last good source of `name` at the clock's current time. Failures are
// logged; they never reach the caller.
void save_source_cache(std::string_view name, std::string_view url,
                       runtime::Clock const& clock = runtime::system_clock());

// The sources equal to the remembered one first, the others after, each part in its order; the
// list unchanged when nothing valid is remembered for `name`.
std::vector<std::string> prefer_cached_source(std::string_view name, std::vector<std::string> sources,
                                              runtime::Clock const& clock = runtime::system_clock());

}  // namespace norvel::runtimes
