/*
 * Keeps one download address per name in a JSON file in the runtimes folder and uses it to reorder
 * lists of sources. The file is read again for each save and each lookup, so nothing is held in
 * memory between calls. A file that cannot be read or parsed is logged and treated as an empty
 * cache, which costs only the preference and not the download.
 */
#include "runtime_manager/source_cache.hpp"

#include "common/fs_utils.hpp"
#include "common/json_binding.hpp"
#include "common/json_writer.hpp"
#include "runtime_manager/layout.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <system_error>

namespace norvel::runtimes {

namespace fs = std::filesystem;

namespace {

// Whole seconds since 1970; 0 for a clock that reads an earlier time.
uint64_t unix_seconds(runtime::Clock const& clock) {
  auto const since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The limit is inclusive: an entry exactly source_cache_validity_secs old still counts, and one a
// second older does not. An entry saved at 1000 and read at 900, after the clock was set back,
// counts as valid.
bool still_valid(common::CacheEntry const& entry, runtime::Clock const& clock) {
  auto const since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return true;
  uint64_t const now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  // Written as a subtraction so a saved_at near the top of the range cannot overflow.
  return now <= entry.saved_at || now - entry.saved_at <= source_cache_validity_secs;
}

}  // namespace

std::optional<fs::path> source_cache_path() {
  auto dir = runtimes_dir();
  if (!dir) return std::nullopt;
  return *dir / source_cache_file;
}

common::SourceCache load_source_cache() {
  auto path = source_cache_path();
  if (!path) return {};
  std::error_code ec;
  // Having no file yet is normal and gives no warning. A dangling link is not taken for a missing
  // file, so it goes on to the read.
  if (fs::symlink_status(*path, ec).type() == fs::file_type::not_found) return {};
  auto text = common::read_utf8_file(*path);
  if (!text) {
    spdlog::warn("[SourceCache] 读取失败: {}", text.error().message);
    return {};
  }
  auto cache = common::read_json_text<common::SourceCache>(*text);
  if (!cache) {
    spdlog::warn("[SourceCache] 解析失败，使用空缓存: {}", cache.error().message);
    return {};
  }
  return std::move(*cache);
}

void save_source_cache(std::string_view name, std::string_view url, runtime::Clock const& clock) {
  // Loads the whole cache first so that entries under other names survive the rewrite.
  common::SourceCache cache = load_source_cache();
  cache.entries.insert_or_assign(std::string(name), common::CacheEntry{std::string(url), unix_seconds(clock)});
  auto path = source_cache_path();
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  std::string const text = common::to_pretty_text(common::OrderedJson(cache));
  if (auto written = common::write_file_atomic(*path, text); !written)
    spdlog::warn("[SourceCache] 写入失败: {}", written.error().message);
}

std::vector<std::string> prefer_cached_source(std::string_view name, std::vector<std::string> sources,
                                              runtime::Clock const& clock) {
  common::SourceCache const cache = load_source_cache();
  auto it = cache.entries.find(std::string(name));
  if (it == cache.entries.end()) return sources;
  if (!still_valid(it->second, clock)) {
    spdlog::debug("[SourceCache] {} 缓存已过期", name);
    return sources;
  }
  std::vector<std::string> first, rest;
  // Both parts keep their order: with B cached, A, B, C becomes B, A, C. A cached address that is
  // not in the list is not added, so the order then stays as it was.
  for (auto& s : sources) (s == it->second.url ? first : rest).push_back(std::move(s));
  first.insert(first.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return first;
}

}  // namespace norvel::runtimes
