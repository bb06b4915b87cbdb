/*
 * Builds the download settings in layers: the embedded JSON first, then the file named by
 * NORVEL_RUNTIME_SOURCES over it. Both pass through merge, so a member missing from the second
 * layer keeps its value from the first. Parsing runs without exceptions, so malformed JSON shows
 * up as a value that is not an object.
 */
#include "runtime_manager/settings.hpp"

#include "common/fs_utils.hpp"
#include "runtime_manager/detail/embedded_sources.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cstdlib>

namespace norvel::runtimes {
namespace {

void take_text(nlohmann::json const& object, char const* key, std::string& target) {
  auto it = object.find(key);
  // An empty string is text too, so an override can use one to switch a single host off.
  if (it != object.end() && it->is_string()) target = it->get<std::string>();
}

// Members present in `doc` replace those in `out`; anything of the wrong type is ignored.
void merge(nlohmann::json const& doc, RuntimeSettings& out) {
  if (!doc.is_object()) return;
  take_text(doc, "dev_project_folder", out.dev_project_folder);
  if (auto hosts = doc.find("hosts"); hosts != doc.end() && hosts->is_object()) {
    SourceHosts& h = out.hosts;
    take_text(*hosts, "github_releases", h.github_releases);
    take_text(*hosts, "github_proxy_a", h.github_proxy_a);
    take_text(*hosts, "github_proxy_b", h.github_proxy_b);
    take_text(*hosts, "github_proxy_c", h.github_proxy_c);
    take_text(*hosts, "nodejs_official", h.nodejs_official);
    take_text(*hosts, "npm_mirror_cdn", h.npm_mirror_cdn);
    take_text(*hosts, "university_mirror", h.university_mirror);
    take_text(*hosts, "cloud_vendor_mirror", h.cloud_vendor_mirror);
    take_text(*hosts, "maker_storage", h.maker_storage);
  }
  if (auto limits = doc.find("limits_ms"); limits != doc.end() && limits->is_object()) {
    for (auto const& [name, value] : limits->items()) {
      // Takes whole numbers from 0 to 3,600,000 ms, which is one hour. 3600000 is accepted, while
      // 3600001, -5 and 1.5 are skipped and leave an earlier limit of that name in place.
      if (value.is_number_unsigned() && value.get<unsigned long long>() <= 3'600'000)
        out.limits_ms[name] = value.get<long long>();
    }
  }
  if (auto sums = doc.find("sha256"); sums != doc.end() && sums->is_object()) {
    for (auto const& [name, value] : sums->items()) {
      // Merged by file name, so built-in sums that the override does not name stay in force.
      if (value.is_string()) out.sha256[name] = value.get<std::string>();
    }
  }
}

}  // namespace

RuntimeSettings runtime_settings() {
  RuntimeSettings settings;
  merge(nlohmann::json::parse(detail::embedded_runtime_sources, nullptr, false), settings);
  char const* override_file = std::getenv("NORVEL_RUNTIME_SOURCES");
  if (override_file == nullptr || *override_file == '\0') return settings;

  auto text = common::read_utf8_file(override_file);
  nlohmann::json doc = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (!doc.is_object()) {
    spdlog::warn("[RuntimeManager] 下载源配置 {} 无法读取，不使用任何下载源: {}", override_file,
                 text ? "not a JSON object" : text.error().message);
    // Clears the hosts only; the built-in checksums, limits and developer folder name stay.
    settings.hosts = SourceHosts{};
    return settings;
  }
  merge(doc, settings);
  return settings;
}

}  // namespace norvel::runtimes
