// The updater's shared memory: skipped version, last check, latest result, download status, and
// the holder of a found update between the check and the download.
#pragma once

#include "common/result.hpp"
#include "runtime/clock.hpp"
#include "updater/detail/poisonable.hpp"
#include "updater/records.hpp"
#include "updater/self_updater.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace norvel::updater {

// Each field has a lock of its own, held only for the copy or replacement an accessor makes. A
// field whose lock broke reads as its initial value and drops writes.
class UpdaterState {
 public:
  explicit UpdaterState(runtime::Clock& clock = runtime::system_clock()) : clock_(&clock) {}

  // Exactly the same text, byte for byte.
  bool is_version_skipped(std::string_view version);
  void set_skipped_version(std::string version);
  void record_check_time();
  std::optional<runtime::Clock::Duration> elapsed_since_last_check();
  UpdateCheckResult current_check_result();
  void set_current_check_result(UpdateCheckResult result);
  void set_updater_status(UpdaterStatus status);
  // The check result and the status, read one after the other.
  UpdaterSnapshot updater_status_snapshot();

 private:
  runtime::Clock* clock_;
  detail::Poisonable<std::optional<std::string>> skipped_version_;
  detail::Poisonable<std::optional<runtime::Clock::SteadyTime>> last_check_at_;
  detail::Poisonable<UpdateCheckResult> current_check_;
  detail::Poisonable<UpdaterStatus> status_;
};

// The process-wide state, created on first use.
UpdaterState& updater_state();

// Holds at most one found update; taking it leaves the holder empty.
class StashedUpdate {
 public:
  // Replaces a held update. Fails with "poisoned lock: another task failed inside" when the lock
  // broke; the update is then dropped.
  Result<void> put(UpdateHandle handle);
  // The held update, or none when empty or broken.
  std::optional<UpdateHandle> take();

 private:
  detail::Poisonable<std::optional<UpdateHandle>> slot_;
};

}  // namespace norvel::updater
