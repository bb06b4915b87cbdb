/*
 * Holds one process-wide set of functions and settings that the other skills code calls through.
 * Defaults are filled in whenever a set is stored, so readers can call the functions without
 * testing them. Readers get a copy and run it after the lock is released, so a long download does
 * not block a replacement.
 */
#include "skills/services.hpp"

#include "downloader/downloader.hpp"
#include "platform/process_info.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

namespace norvel::skills {

namespace {

boost::asio::awaitable<Result<std::uint64_t>> shared_download(std::string url, bool with_credential,
                                                              DownloadProgress progress, std::filesystem::path file,
                                                              bool same_origin_redirects_only) {
  auto limits = downloader::code_download_limits();
  limits.same_origin_redirects_only = same_origin_redirects_only;
  return downloader::download_to_file(std::move(url), with_credential, std::move(progress), std::move(file), limits);
}

// Completes normally, so an uninstall still succeeds when no publication is wired.
boost::asio::awaitable<void> unwired_sync() {
  spdlog::warn("[Skills] sync_instances is not wired; the skills change was not published");
  co_return;
}

SkillsServices with_defaults(SkillsServices s) {
  if (!s.current_exe) s.current_exe = &platform::current_exe_path;
  if (!s.download_with_progress) s.download_with_progress = &shared_download;
  if (!s.sync_instances) s.sync_instances = &unwired_sync;
  return s;
}

struct Store {
  std::mutex mutex;
  SkillsServices services = with_defaults({});
};

Store& store() {
  static Store s;
  return s;
}

}  // namespace

// Replaces the whole set and does not merge: a function left empty goes back to its default even
// if an earlier call had wired it.
void set_skills_services(SkillsServices services) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.services = with_defaults(std::move(services));
}

SkillsServices skills_services() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  return s.services;
}

}  // namespace norvel::skills
