// Background grant tasks: the process-wide progress map, one task per key, cancellation, the
// common ending, and the once-a-second progress events.
#pragma once

#include "common/result.hpp"
#include "sandbox/aces.hpp"
#include "sandbox/progress.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvel::sandbox {

struct SandboxTimings {
  std::chrono::milliseconds progress_kept{5000};  // a finished task's record stays this long
  std::chrono::milliseconds emit_period{1000};
};
SandboxTimings sandbox_timings();
void set_sandbox_timings(SandboxTimings timings);

// What a request to grant reports; `task` is set for InProgress.
struct AceSetup {
  enum class Status { CacheHit, InProgress, Completed };
  Status status;
  std::shared_ptr<AceTaskProgress> task;
};

// Task keys besides the work-folder key.
inline constexpr char const* kSystemTaskKey = "__system__";
std::string flow_task_key(std::string const& flow_id);

std::shared_ptr<AceTaskProgress> register_ace_task(std::string const& key);
std::optional<AceSetup> ace_task_state(std::string const& key);
// The exact key first, then the normalised folder key.
bool cancel_ace_task(std::string const& key);
std::optional<WorkdirAceProgress> get_progress_entry(std::string const& key);
std::vector<WorkdirAceProgress> progress_snapshots();

// ace_task_state and register_ace_task in one hold of the map's lock, so two starts of one key
// never both start a task: either the status to answer, or the new record.
struct TaskStart {
  std::optional<AceSetup> existing;
  std::shared_ptr<AceTaskProgress> created;
};
// With `only_running_blocks`, a record that ended well is replaced too (a clean-up may follow
// a grant at once).
TaskStart begin_ace_task(std::string const& key, bool only_running_blocks = false);

// Runs `body(record)` on a detached thread named `thread_name`, then ends the task
// (end_ace_task). When the thread cannot be started the record is ended with the reason as
// its error and dropped from the map, so it never blocks later requests, and the reason is
// returned.
Result<void> spawn_ace_task(std::string const& thread_name, std::shared_ptr<AceTaskProgress> record,
                            std::function<void(AceTaskProgress&)> body);

// Sets `done`, then drops the record from the map after `progress_kept` (only this record:
// a newer task of the key stays).
void end_ace_task(std::shared_ptr<AceTaskProgress> const& record);

// Grants the folders with full access and, when all succeed, records the work folder. The
// caller ends the task.
struct AceTaskDetails {
  std::string profile_name;
  std::string sid_hex;
  std::string store_key;
};
void run_ace_task(AceTaskProgress& record, std::vector<std::filesystem::path> const& folders, SidBytes const& sid,
                  AceTaskDetails const& details);

// One emitter thread more: every period, one "workdir-ace-progress" event per record.
Result<void> start_ace_progress_emitter();

// Thread names carry at most the first 20 bytes of a key.
std::string task_thread_name(std::string const& prefix, std::string const& key);

}  // namespace norvel::sandbox
