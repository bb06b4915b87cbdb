/*
 * Keeps a bounded list of SKILL.md digests, oldest first, in one JSON file of the configuration
 * folder. Recording reads the list, moves or adds a digest at its end, and replaces the file; a
 * query reads the file afresh, so there is no cache to keep in step. Both hold the same mutex
 * around their file access. read_record takes no lock itself, so its callers must already hold it.
 */
#include "skills/delivered_versions.hpp"

#include "common/config.hpp"
#include "common/fs_utils.hpp"
#include "skills/detail/sha256.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace norvel::skills {

namespace fs = std::filesystem;

namespace {

// Installs of different skills may end at once; each read-modify-write of the file is one unit.
std::mutex& record_mutex() {
  // A function-local static is initialised once even when several threads arrive together.
  static std::mutex m;
  return m;
}

bool is_digest(std::string const& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::vector<std::string>> parse_record(std::string_view text) {
  auto const json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("delivered") || !json["delivered"].is_array())
    return fail("not a delivered-versions record");
  std::vector<std::string> digests;
  for (auto const& item : json["delivered"])
    if (item.is_string() && is_digest(item.get<std::string>())) digests.push_back(item.get<std::string>());
  return digests;
}

std::vector<std::string> read_record() {
  std::error_code ec;
  fs::path const path = delivered_versions_path();
  if (path.empty() || !fs::exists(path, ec)) return {};
  auto text = common::read_file_bytes(path);
  if (!text) return {};
  auto digests = parse_record(*text);
  return digests ? std::move(*digests) : std::vector<std::string>{};
}

}  // namespace

fs::path delivered_versions_path() {
  auto dir = common::config_dir();
  return dir ? *dir / "skills_delivered.json" : fs::path();
}

void record_installed_version(fs::path const& skill_md) {
  auto bytes = common::read_file_bytes(skill_md);
  if (!bytes) return;
  std::string const digest = detail::sha256_hex(*bytes);
  // The descriptor is read and hashed before the lock is taken, so other threads wait only for
  // work on the record.
  fs::path const path = delivered_versions_path();
  if (path.empty()) return;

  std::lock_guard lock(record_mutex());
  std::vector<std::string> digests = read_record();
  // Erasing before appending keeps digests unique and makes a reinstalled version the newest: [a,
  // b, c] with a becomes [b, c, a]. With 257 entries, the trim below then drops just the first,
  // the oldest.
  std::erase(digests, digest);
  digests.push_back(digest);
  if (digests.size() > kDeliveredVersionsKept)
    digests.erase(digests.begin(), digests.end() - static_cast<std::ptrdiff_t>(kDeliveredVersionsKept));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The check uses the same parser as read_record, so both agree on what a valid record is.
  auto const check = [](std::string_view text) -> Result<void> {
    auto parsed = parse_record(text);
    if (!parsed) return parsed.error();
    return ok();
  };
  auto written = common::replace_store_file(path, nlohmann::json{{"delivered", digests}}.dump(2), check);
  if (!written) spdlog::warn("[Skills] 记录已安装版本失败: {}", written.error().message);
}

bool is_delivered_version(std::string const& digest) {
  // sha256_hex returns an empty text when hashing fails, and such a digest must never match.
  if (digest.empty()) return false;
  std::lock_guard lock(record_mutex());
  auto const digests = read_record();
  return std::find(digests.begin(), digests.end(), digest) != digests.end();
}

}  // namespace norvel::skills
