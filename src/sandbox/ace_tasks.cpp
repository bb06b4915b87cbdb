/*
 * Runs folder grants on background threads and keeps one progress record per key in a shared map.
 * A record enters through register_ace_task or begin_ace_task and goes to spawn_ace_task, whose
 * thread runs the body and then end_ace_task, which marks it done and removes it after a delay.
 * Worker, map and readers share the record: the worker reports through it and cancel_ace_task sets
 * a flag in it that the worker polls. run_ace_task grants the folders and enters a success in the
 * ACE store, while the emitter publishes snapshots of the whole map.
 */
#include "sandbox/ace_tasks.hpp"

#include "common/elapsed.hpp"
#include "sandbox/ace_store.hpp"
#include "sandbox/detail/text.hpp"
#include "sandbox/detail/threads.hpp"
#include "sandbox/flow_sandbox.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <thread>

namespace norvel::sandbox {
namespace fs = std::filesystem;
namespace {

// The mutex guards the map; the records are shared, so a worker can go on using its own after the
// entry is gone.
struct ProgressMap {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<AceTaskProgress>> entries;
};

ProgressMap& progress_map() {
  // Never destroyed: detached grant threads may still use it while the process exits.
  static ProgressMap& m = *new ProgressMap();
  return m;
}

struct TimingSlot {
  std::mutex mutex;
  SandboxTimings timings;
};

TimingSlot& timing_slot() {
  static TimingSlot& t = *new TimingSlot();
  return t;
}

// The caller holds the map's mutex. A task that ended with an error gives nothing, just like an
// unknown key, so it can be started again at once.
std::optional<AceSetup> state_locked(std::string const& key) {
  auto& m = progress_map();
  auto it = m.entries.find(key);
  if (it == m.entries.end()) return std::nullopt;
  auto const& record = it->second;
  // Looked at before the error, because a task sets its error first and done last.
  if (!record->done.load()) return AceSetup{AceSetup::Status::InProgress, record};
  if (!record->error()) return AceSetup{AceSetup::Status::Completed, nullptr};
  return std::nullopt;
}

// Only the record given: a task that replaced it under the same key keeps its entry.
void drop_record(std::shared_ptr<AceTaskProgress> const& record) {
  auto& m = progress_map();
  std::lock_guard lock(m.mutex);
  auto it = m.entries.find(record->key);
  if (it != m.entries.end() && it->second == record) m.entries.erase(it);
}

}  // namespace

// Gives a copy, so a later set_sandbox_timings shows only at the next call.
SandboxTimings sandbox_timings() {
  std::lock_guard lock(timing_slot().mutex);
  return timing_slot().timings;
}

void set_sandbox_timings(SandboxTimings timings) {
  std::lock_guard lock(timing_slot().mutex);
  timing_slot().timings = timings;
}

// The prefix keeps a flow's id apart from other keys in the same map: id "42" becomes "flow:42".
std::string flow_task_key(std::string const& flow_id) { return "flow:" + flow_id; }

std::shared_ptr<AceTaskProgress> register_ace_task(std::string const& key) {
  auto record = std::make_shared<AceTaskProgress>(key);
  auto& m = progress_map();
  std::lock_guard lock(m.mutex);
  // Replaces whatever the key held, running or not, unlike begin_ace_task. The replaced worker
  // keeps its own record, which can no longer be reached by key.
  m.entries.insert_or_assign(key, record);
  return record;
}

std::optional<AceSetup> ace_task_state(std::string const& key) {
  std::lock_guard lock(progress_map().mutex);
  return state_locked(key);
}

TaskStart begin_ace_task(std::string const& key, bool only_running_blocks) {
  auto& m = progress_map();
  std::lock_guard lock(m.mutex);
  // The check and the insert share one lock, so two callers cannot both start the same key. With
  // only_running_blocks a completed task, which carries no record, does not stop a new one.
  if (auto existing = state_locked(key); existing && (!only_running_blocks || existing->task))
    return {std::move(existing), nullptr};
  auto record = std::make_shared<AceTaskProgress>(key);
  m.entries.insert_or_assign(key, record);
  return {std::nullopt, std::move(record)};
}

bool cancel_ace_task(std::string const& key) {
  auto& m = progress_map();
  std::lock_guard lock(m.mutex);
  auto it = m.entries.find(key);
  // The key is tried as given first, then in the form normalize_dir_key makes of it.
  if (it == m.entries.end()) it = m.entries.find(normalize_dir_key(key));
  if (it == m.entries.end()) return false;
  // Only asks: the worker stops when it next looks at the flag. A finished task whose record is
  // still kept also answers true.
  it->second->cancelled.store(true);
  spdlog::info("[ACE_MANAGER] Task cancelled: key={}", it->first);
  return true;
}

std::optional<WorkdirAceProgress> get_progress_entry(std::string const& key) {
  auto& m = progress_map();
  std::lock_guard lock(m.mutex);
  auto it = m.entries.find(key);
  if (it == m.entries.end()) return std::nullopt;
  return clone_progress_entry(*it->second);
}

std::vector<WorkdirAceProgress> progress_snapshots() {
  auto& m = progress_map();
  std::lock_guard lock(m.mutex);
  std::vector<WorkdirAceProgress> out;
  // Copied under the lock, so callers can use the result without holding it.
  for (auto const& [key, record] : m.entries) out.push_back(clone_progress_entry(*record));
  return out;
}

Result<void> spawn_ace_task(std::string const& thread_name, std::shared_ptr<AceTaskProgress> record,
                            std::function<void(AceTaskProgress&)> body) {
  // The closure owns a share of the record, which keeps it alive for the body even if the map
  // drops it.
  auto started = detail::start_detached(thread_name, [record, body = std::move(body)] {
    body(*record);
    end_ace_task(record);
  });
  if (started) return ok();
  // No thread will run the body, so the outcome is set here: the error before done, so that no
  // reader takes the task for completed. The entry goes at once, without the usual delay.
  record->set_error(started.error().message);
  record->done.store(true);
  drop_record(record);
  return started;
}

void end_ace_task(std::shared_ptr<AceTaskProgress> const& record) {
  record->done.store(true);
  auto const kept = sandbox_timings().progress_kept;
  // Weak, so the sleeping thread does not keep alive a record that was replaced meanwhile. If it
  // still exists, drop_record removes the entry only when it is this same record.
  std::weak_ptr<AceTaskProgress> weak = record;
  auto started = detail::start_detached("", [weak, kept] {
    std::this_thread::sleep_for(kept);
    if (auto r = weak.lock()) drop_record(r);
  });
  // Without the removal thread the record would answer for its key for ever.
  if (!started) drop_record(record);
}

// Leaves its outcome in the record, as an error text for a failed task. It does not set done;
// end_ace_task does that afterwards.
void run_ace_task(AceTaskProgress& record, std::vector<fs::path> const& folders, SidBytes const& sid,
                  AceTaskDetails const& details) {
  auto const started = std::chrono::steady_clock::now();
  spdlog::info("[ACE_MANAGER] Task '{}' started: {} dirs", record.key, folders.size());
  // Everything is counted before the first grant, so the total covers all folders from the start.
  std::uint64_t total = 0;
  for (auto const& f : folders) total += count_entries_recursive(f);
  record.total.store(total);
  std::string last_failure;
  bool all_ok = true;
  for (auto const& folder : folders) {
    if (record.cancelled.load()) {
      spdlog::info("[ACE_MANAGER] Task '{}' cancelled", record.key);
      record.set_error("已取消");
      return;
    }
    auto granted = set_aces_recursive(folder, sid, kGenericAll, record);
    if (granted) continue;
    // Asked before the failure is recorded, so that a grant cut short by cancelling is reported as
    // cancelled.
    if (record.cancelled.load()) {
      spdlog::info("[ACE_MANAGER] Task '{}' cancelled during recursive", record.key);
      record.set_error("已取消");
      return;
    }
    // The other folders are still tried and only the last message is kept: if the first and third
    // of three fail, the record gets the third's.
    last_failure = granted.error().display();
    spdlog::warn("[ACE_MANAGER] set_aces_recursive failed for {}: {}", folder.string(), last_failure);
    all_ok = false;
  }
  if (record.cancelled.load()) return;
  if (!all_ok) {
    spdlog::warn("[ACE_MANAGER] Task '{}' failed: {}", record.key, last_failure);
    record.set_error(last_failure);
    return;
  }
  spdlog::info("[ACE_MANAGER] Task '{}' done: {} entries in {}", record.key, record.processed.load(),
               common::format_elapsed(std::chrono::steady_clock::now() - started));
  // Reached only when every folder was granted. One entry stands for them all, with the count of
  // items processed across them. A failed save is only logged: the grants are in place and the
  // entry stays in memory.
  with_ace_store([&](AceStore& store) {
    store.workdir_aces.insert_or_assign(
        details.store_key, AceEntry{details.profile_name, details.sid_hex, record.processed.load(), unix_seconds_now()});
    if (auto r = save_ace_store(store); !r) spdlog::warn("[ACE_MANAGER] Failed to save store: {}", r.error().message);
  });
}

Result<void> start_ace_progress_emitter() {
  return detail::start_detached("", [] {
    for (;;) {
      // Read anew each round, so a changed period counts from the next sleep on.
      std::this_thread::sleep_for(sandbox_timings().emit_period);
      // The snapshots are taken first and the map's lock released, so events go out without
      // blocking the workers. Finished tasks are sent too until their record is dropped.
      for (auto const& snapshot : progress_snapshots())
        emit_sandbox_event("workdir-ace-progress", common::OrderedJson(snapshot));
    }
  });
}

// Only the key is shortened; the prefix stays whole.
std::string task_thread_name(std::string const& prefix, std::string const& key) {
  return prefix + detail::cut_utf8(key, 20);
}

}  // namespace norvel::sandbox
