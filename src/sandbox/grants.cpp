/*
 * Grants work folders and application folders their access entries on background threads, and
 * takes a work folder's grants back. A request first compares the store with the folders on disk
 * and answers with a cache hit when they agree. Otherwise it claims a task key through
 * begin_ace_task, returns the answer already there if the key has one, or spawns a thread that
 * reports through the new progress record. The recursive walks over folder trees run outside
 * with_ace_store, which is entered only for short reads and updates.
 */
#include "sandbox/grants.hpp"

#include "common/elapsed.hpp"
#include "sandbox/ace_store.hpp"
#include "sandbox/profiles.hpp"

#include <spdlog/spdlog.h>

#include <system_error>

namespace norvel::sandbox {
namespace fs = std::filesystem;

SandboxResult<AceSetup> ensure_workdir_ace(fs::path const& workdir, SidBytes const& sid) {
  // Serves as both store key and task key, so two spellings that normalize alike share one record
  // and one task.
  std::string const key = normalize_dir_key(workdir);
  std::string const hex = sid_hex(sid);
  std::string const profile = workdir_profile_name(workdir);
  // The record alone is not enough: a different SID, or an entry that no longer holds on the
  // folder itself, leads to a new task.
  bool const hit = with_ace_store([&](AceStore& store) {
    auto it = store.workdir_aces.find(key);
    return it != store.workdir_aces.end() && it->second.sid_hex == hex && ace_still_valid(workdir, sid);
  });
  if (hit) {
    spdlog::info("[ACE_MANAGER] workdir cache hit: {}", key);
    return AceSetup{AceSetup::Status::CacheHit, nullptr};
  }
  // Another caller may have started the task since the check above; its answer is then passed on
  // and no second thread walks the same tree.
  auto start = begin_ace_task(key);
  if (start.existing) return *start.existing;
  AceTaskDetails details{profile, hex, key};
  // Everything is captured by value because the thread can outlive this call and its arguments.
  auto spawned = spawn_ace_task(task_thread_name("ace-workdir-", key), start.created,
                                [workdir, sid, details](AceTaskProgress& record) {
                                  run_ace_task(record, {workdir}, sid, details);
                                });
  if (!spawned) return SandboxError::ace("Failed to spawn task: " + spawned.error().message);
  return AceSetup{AceSetup::Status::InProgress, start.created};
}

SandboxResult<AceSetup> ensure_system_aces(std::vector<fs::path> const& folders) {
  SidBytes const sid = platform::all_containers_sid();
  std::string const hex = sid_hex(sid);
  auto const pending = with_ace_store([&](AceStore& store) {
    std::vector<fs::path> out;
    for (auto const& folder : folders) {
      std::error_code ec;
      // Missing folders are skipped, so a list of nothing but missing folders ends as a cache hit.
      // The status follows links, which makes a dangling link count as missing.
      if (!fs::exists(fs::status(folder, ec))) continue;
      auto it = store.system_aces.find(normalize_dir_key(folder));
      bool const granted = it != store.system_aces.end() && it->second.sid_hex == hex && ace_still_valid(folder, sid);
      if (!granted) out.push_back(folder);
    }
    return out;
  });
  if (pending.empty()) {
    spdlog::info("[ACE_MANAGER] system aces all cache hit");
    return AceSetup{AceSetup::Status::CacheHit, nullptr};
  }
  spdlog::info("[ACE_MANAGER] system aces pending: {} dirs", pending.size());
  for (auto const& f : pending) spdlog::debug("[ACE_MANAGER]   pending: {}", f.string());
  // All application folders share one key, so a request made during a run gets that run's answer
  // even if its own list differs.
  auto start = begin_ace_task(kSystemTaskKey);
  if (start.existing) return *start.existing;
  auto spawned = spawn_ace_task("ace-system", start.created,
                                [pending, sid](AceTaskProgress& record) { system_ace_task(record, pending, sid); });
  if (!spawned) return SandboxError::ace("Failed to spawn task: " + spawned.error().message);
  return AceSetup{AceSetup::Status::InProgress, start.created};
}

void system_ace_task(AceTaskProgress& record, std::vector<fs::path> const& folders, SidBytes const& sid) {
  auto const started = std::chrono::steady_clock::now();
  spdlog::info("[ACE_MANAGER] System task started: {} dirs", folders.size());
  std::uint64_t total = 0;
  // Counting comes before granting, so progress has its full total from the first entry on:
  // folders of 10 and 5 entries give 15.
  for (auto const& f : folders) total += count_entries_recursive(f);
  record.total.store(total);
  std::string const hex = sid_hex(sid);
  for (auto const& folder : folders) {
    std::string const key = normalize_dir_key(folder);
    if (auto r = set_aces_recursive(folder, sid, kGenericAll, record); !r)
      spdlog::warn("[ACE_MANAGER] recursive ACE failed for {}: {}", folder.string(), r.error().display());
    // Saving after each folder keeps the finished ones on record if the run is cut short, and the
    // next request can leave them out.
    with_ace_store([&](AceStore& store) {
      store.system_aces.insert_or_assign(key, AceEntry{"", hex, record.processed.load(), unix_seconds_now()});
      if (auto r = save_ace_store(store); !r) spdlog::warn("[ACE_MANAGER] Failed to save store: {}", r.error().message);
    });
  }
  spdlog::info("[ACE_MANAGER] System task done: {} entries in {}", record.processed.load(),
               common::format_elapsed(std::chrono::steady_clock::now() - started));
}

Result<void> cleanup_workdir_ace(fs::path const& workdir) {
  std::string const key = normalize_dir_key(workdir);
  // Copies the entry out, so the slow revoke below runs without holding up the store.
  auto const recorded = with_ace_store([&](AceStore& store) -> std::optional<AceEntry> {
    auto it = store.workdir_aces.find(key);
    if (it == store.workdir_aces.end()) return std::nullopt;
    return it->second;
  });
  // Without a record there is no SID to revoke, and the profile is left alone as well. With one,
  // an unreadable or empty SID skips only the revoke.
  if (recorded) {
    auto sid = sid_from_hex(recorded->sid_hex);
    if (!sid)
      spdlog::warn("[ACE_MANAGER] Invalid SID hex in store: {}", sid.error().message);
    else if (!sid->empty())
      revoke_aces_recursive(workdir, *sid);
    delete_workdir_profile(workdir);
  }
  // The entry is forgotten last, so a clean-up interrupted earlier still finds its record and can
  // be repeated. Erasing an absent key does nothing, but the store is saved all the same.
  return with_ace_store([&](AceStore& store) -> Result<void> {
    store.workdir_aces.erase(key);
    if (auto r = save_ace_store(store); !r) return fail("Failed to save store: {}", r.error().message);
    spdlog::info("[ACE_MANAGER] Cleaned up workdir ACE: {}", key);
    return ok();
  });
}

}  // namespace norvel::sandbox
