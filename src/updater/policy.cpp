/*
 * Turns a found update into a result marked forced or skippable. The manifest's minimum version is
 * read first, then compared with the running one; the offered version and the notes are passed
 * through without being examined.
 */
#include "updater/policy.hpp"

#include "common/debug_notation.hpp"
#include "updater/version.hpp"

#include <spdlog/spdlog.h>

#include <optional>

namespace norvel::updater {

UpdateCheckResult decide(std::string const& current_version, std::string const& offered_version,
                         std::string const& notes, nlohmann::json const& raw_manifest) {
  std::optional<std::string> minimum;
  if (raw_manifest.is_object()) {
    auto it = raw_manifest.find("min_supported_version");
    // A field of another type, such as a number, counts as absent.
    if (it != raw_manifest.end() && it->is_string()) minimum = it->get<std::string>();
  }

  bool forced = false;
  if (minimum) {
    auto current = parse_version(current_version);
    auto least = parse_version(*minimum);
    if (!current) {
      spdlog::warn("[Updater] 无法解析当前版本 {}: {}，按非强制处理", current_version, current.error().message);
    } else if (!least) {
      spdlog::warn("[Updater] manifest min_supported_version {} 非合法 semver: {}，按非强制处理", *minimum,
                   least.error().message);
    } else {
      // Strictly lower: with a minimum of 1.3.0, a running 1.2.9 gives forced, while 1.3.0 itself
      // compares as 0 and stays skippable.
      forced = compare_versions(*current, *least) < 0;
    }
  }
  spdlog::debug("[Updater] policy::decide current={} latest={} min={} forced={}", current_version, offered_version,
                common::debug_value(minimum), forced);

  UpdateCheckResult result;
  result.kind = forced ? UpdateCheckResult::Kind::forced : UpdateCheckResult::Kind::skippable;
  result.version = offered_version;
  result.current_version = current_version;
  result.notes = notes;
  return result;
}

}  // namespace norvel::updater
