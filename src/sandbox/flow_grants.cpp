#include "sandbox/flow_grants.hpp"

#include "common/elapsed.hpp"
#include "sandbox/ace_store.hpp"
#include "sandbox/profiles.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <system_error>

namespace norvel::sandbox {
namespace fs = std::filesystem;
namespace {

struct GrantJob {
  std::string flow_id;
  std::vector<FolderAceConfig> folders;
  std::vector<std::string> old_folders;
  std::vector<std::string> changed_folders;  // kept with other rights: their old entries go first
  SidBytes sid;
  std::string profile_name;
  std::string sid_hex;
};

// The folders of each flow's latest request; kept under the store's lock. A task records its
// grants only while its request is still the latest: one that began for an earlier, different
// request never writes its (possibly wider) rights over what came after.
std::map<std::string, std::vector<FolderAceConfig>>& latest_requests() {
  static auto& latest = *new std::map<std::string, std::vector<FolderAceConfig>>();
  return latest;
}

// The recorded folders cut down to what the request still gives: a folder it leaves out goes, a
// kept folder keeps only the rights both give. Nothing is added; wider rights wait for the task.
std::vector<FolderAceConfig> narrowed(std::vector<FolderAceConfig> const& stored,
                                      std::vector<FolderAceConfig> const& request) {
  std::vector<FolderAceConfig> out;
  for (auto const& s : stored) {
    std::uint32_t asked = 0;
    for (auto const& r : request)
      if (r.path == s.path) asked |= r.access_mask;
    std::uint32_t const kept = s.access_mask & asked;
    if (kept != 0) out.push_back({s.path, kept});
  }
  return out;
}

bool metadata_readable(std::string const& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

void install_flow_aces_task(AceTaskProgress& record, GrantJob const& job) {
  auto const started = std::chrono::steady_clock::now();
  spdlog::info("[ACE_MANAGER] Flow task started: flow_id={}, {} dirs, {} to_remove", job.flow_id, job.folders.size(),
               job.old_folders.size());
  for (auto const& old : job.old_folders) {
    spdlog::info("[ACE_MANAGER] Removing ACE from old dir: {}", old);
    revoke_aces_recursive(old, job.sid);
    remove_progress_dir(record, old);
  }
  auto cancelled = [&] {
    spdlog::info("[ACE_MANAGER] Flow task cancelled: flow_id={}", job.flow_id);
    record.set_error("已取消");
  };
  std::vector<std::uint64_t> counts;
  std::uint64_t sum = 0;
  for (auto const& f : job.folders) {
    if (record.cancelled.load()) {
      record.total.store(sum);
      return cancelled();
    }
    set_dir_progress(record, f.path, "counting");
    std::uint64_t const n = metadata_readable(f.path) ? count_entries_recursive(f.path) : 0;
    set_dir_progress(record, f.path, "counting", n);
    counts.push_back(n);
    sum += n;
  }
  record.total.store(sum);
  bool failed = false;
  std::string last_failure;
  for (std::size_t i = 0; i < job.folders.size(); ++i) {
    auto const& f = job.folders[i];
    if (record.cancelled.load()) return cancelled();
    if (!metadata_readable(f.path)) {
      spdlog::warn("[ACE_MANAGER] Dir not found, skip: {}", f.path);
      set_dir_progress(record, f.path, "skipped", 0, 0);
      continue;
    }
    set_dir_progress(record, f.path, "setting", counts[i]);
    // An entry of the SID is never widened or narrowed in place.
    if (std::find(job.changed_folders.begin(), job.changed_folders.end(), f.path) != job.changed_folders.end())
      revoke_aces_recursive(f.path, job.sid);
    std::uint64_t const before = record.processed.load();
    auto granted = set_aces_recursive(f.path, job.sid, f.access_mask, record);
    if (granted) {
      set_dir_progress(record, f.path, "done", std::nullopt, record.processed.load() - before);
      continue;
    }
    if (record.cancelled.load()) return cancelled();
    last_failure = granted.error().display();
    spdlog::warn("[ACE_MANAGER] set_aces_recursive failed for {}: {}", f.path, last_failure);
    set_dir_progress(record, f.path, "error", std::nullopt, std::nullopt, last_failure);
    failed = true;
  }
  if (failed) {
    spdlog::warn("[ACE_MANAGER] Flow task failed: flow_id={}, {}", job.flow_id, last_failure);
    record.set_error(last_failure);
    return;
  }
  spdlog::info("[ACE_MANAGER] Flow task done: flow_id={}, {} entries in {}", job.flow_id, record.processed.load(),
               common::format_elapsed(std::chrono::steady_clock::now() - started));
  with_ace_store([&](AceStore& store) {
    if (latest_requests()[job.flow_id] != job.folders) {
      spdlog::info("[ACE_MANAGER] Flow rights changed while the task ran, not recorded: flow_id={}", job.flow_id);
      return;
    }
    store.flow_aces.insert_or_assign(
        job.flow_id, FlowAceEntry{job.profile_name, job.sid_hex, job.folders, record.processed.load(), unix_seconds_now()});
    if (auto r = save_ace_store(store); !r) spdlog::warn("[ACE_MANAGER] Failed to save store: {}", r.error().message);
  });
}

void cleanup_flow_aces_task(AceTaskProgress& record, std::string const& flow_id,
                            std::optional<FlowAceEntry> const& entry) {
  spdlog::info("[ACE_MANAGER] Cleanup task started: flow_id={}", flow_id);
  auto const started = std::chrono::steady_clock::now();
  if (entry) {
    auto sid = sid_from_hex(entry->sid_hex);
    if (sid) {
      for (auto const& f : entry->folders) {
        if (record.cancelled.load()) {
          spdlog::info("[ACE_MANAGER] Cleanup task cancelled: flow_id={}", flow_id);
          record.set_error("已取消");
          break;
        }
        if (!sid->empty()) revoke_aces_recursive(f.path, *sid);
        remove_progress_dir(record, f.path);
      }
    }
    delete_flow_profile(flow_id);
  }
  if (record.cancelled.load()) return;
  with_ace_store([&](AceStore& store) {
    store.flow_aces.erase(flow_id);
    (void)save_ace_store(store);
    spdlog::info("[ACE_MANAGER] Cleanup task done: flow_id={} in {}", flow_id,
                 common::format_elapsed(std::chrono::steady_clock::now() - started));
  });
}

class RealFlowAceGrants final : public FlowAceGrants {
 public:
  Result<AceSetupStatus> ensure_flow_aces(std::string const& flow_id,
                                          std::vector<FolderAceConfig> const& folders) override {
    auto setup = sandbox::ensure_flow_aces(flow_id, folders);
    if (!setup) return fail(setup.error().display());
    switch (setup->status) {
      case AceSetup::Status::CacheHit:
        return AceSetupStatus::CacheHit;
      case AceSetup::Status::InProgress:
        return AceSetupStatus::InProgress;
      case AceSetup::Status::Completed:
        return AceSetupStatus::Completed;
    }
    return AceSetupStatus::Completed;
  }
};

}  // namespace

SandboxResult<AceSetup> ensure_flow_aces(std::string const& flow_id, std::vector<FolderAceConfig> const& folders) {
  std::string const key = flow_task_key(flow_id);
  auto sid = ensure_profile(flow_profile_name(flow_id));
  if (!sid) return sid.error();
  std::string const hex = sid_hex(*sid);
  std::string const profile = flow_profile_name(flow_id);
  // The old folders are read with the cache check, so the progress map is never consulted
  // with the store's lock held. Rights the request takes away are taken from the record at once,
  // so the flow's next shell has only what both the record and the request give, whatever the
  // task does and however soon the shell follows.
  struct Look {
    bool hit = false;
    bool as_recorded = false;  // the request is what the record holds
    std::vector<std::string> old_folders;
    std::vector<std::string> changed_folders;
  };
  auto const look = with_ace_store([&](AceStore& store) {
    Look out;
    latest_requests()[flow_id] = folders;
    auto it = store.flow_aces.find(flow_id);
    if (it != store.flow_aces.end()) {
      auto& stored = it->second.folders;
      out.as_recorded = it->second.sid_hex == hex && stored == folders;
      out.hit = out.as_recorded && (folders.empty() || ace_still_valid(folders.front().path, *sid));
      for (auto const& s : stored) {
        auto same = std::find_if(folders.begin(), folders.end(), [&](FolderAceConfig const& f) { return f.path == s.path; });
        if (same == folders.end())
          out.old_folders.push_back(s.path);
        else if (same->access_mask != s.access_mask)
          out.changed_folders.push_back(s.path);
      }
      if (!out.hit) {
        auto cut = narrowed(stored, folders);
        if (cut != stored) {
          stored = std::move(cut);
          spdlog::info("[ACE_MANAGER] Flow rights narrowed in the record: flow_id={}", flow_id);
          if (auto r = save_ace_store(store); !r)
            spdlog::warn("[ACE_MANAGER] Failed to save store: {}", r.error().message);
        }
      }
    } else {
      out.as_recorded = folders.empty();
    }
    return out;
  });
  if (look.hit) {
    spdlog::info("[ACE_MANAGER] flow cache hit: flow_id={}", flow_id);
    return AceSetup{AceSetup::Status::CacheHit, nullptr};
  }
  // A task that ended well moments ago stands for this request only when it granted this very
  // request (the record matches and only the look on disk failed); a changed request is granted
  // now.
  auto start = begin_ace_task(key, !look.as_recorded);
  if (start.existing) return *start.existing;
  std::vector<std::string> pending;
  for (auto const& f : folders) pending.push_back(f.path);
  init_progress_dirs(*start.created, pending, look.old_folders);
  GrantJob job{flow_id, folders, look.old_folders, look.changed_folders, *sid, profile, hex};
  auto spawned = spawn_ace_task(task_thread_name("ace-flow-", flow_id), start.created,
                                [job = std::move(job)](AceTaskProgress& record) { install_flow_aces_task(record, job); });
  if (!spawned) return SandboxError::ace("Failed to spawn task: " + spawned.error().message);
  return AceSetup{AceSetup::Status::InProgress, start.created};
}

Result<std::shared_ptr<AceTaskProgress>> start_flow_cleanup(std::string const& flow_id) {
  std::string const key = flow_task_key(flow_id);
  auto const entry = with_ace_store([&](AceStore& store) -> std::optional<FlowAceEntry> {
    auto it = store.flow_aces.find(flow_id);
    if (it == store.flow_aces.end()) return std::nullopt;
    return it->second;
  });
  auto start = begin_ace_task(key, true);
  if (start.existing) return start.existing->task;
  auto record = start.created;
  if (entry) {
    std::vector<std::string> removing;
    for (auto const& f : entry->folders) removing.push_back(f.path);
    init_progress_dirs(*record, {}, removing);
    record->total.store(0);
  }
  auto spawned = spawn_ace_task(task_thread_name("ace-cleanup-", flow_id), record,
                                [flow_id, entry](AceTaskProgress& r) { cleanup_flow_aces_task(r, flow_id, entry); });
  if (!spawned) return fail("Failed to spawn cleanup task: {}", spawned.error().message);
  return record;
}

std::shared_ptr<FlowAceGrants> real_flow_ace_grants() { return std::make_shared<RealFlowAceGrants>(); }

void install_flow_ace_grants() { set_flow_ace_grants(real_flow_ace_grants()); }

}  // namespace norvel::sandbox
