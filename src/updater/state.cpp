/*
 * Carries the outcome of an update check from the task that finds it to the code that shows or
 * downloads it. An accessor locks only its own field, so other tasks may write between two calls.
 * StashedUpdate passes a handle on by move: put fills the slot, take empties it.
 */
#include "updater/state.hpp"

namespace norvel::updater {

bool UpdaterState::is_version_skipped(std::string_view version) {
  bool skipped = false;
  // With a broken lock the answer stays false, so the version is offered rather than held back.
  skipped_version_.with([&](std::optional<std::string>& v) { skipped = v && *v == version; });
  return skipped;
}

void UpdaterState::set_skipped_version(std::string version) { skipped_version_.write(std::move(version)); }

void UpdaterState::record_check_time() { last_check_at_.write(clock_->steady_now()); }

std::optional<runtime::Clock::Duration> UpdaterState::elapsed_since_last_check() {
  // Empty until a check has been recorded, which lets the first one past the throttle.
  auto at = last_check_at_.read_or(std::nullopt);
  if (!at) return std::nullopt;
  return clock_->steady_now() - *at;
}

UpdateCheckResult UpdaterState::current_check_result() { return current_check_.read_or(UpdateCheckResult::none()); }

void UpdaterState::set_current_check_result(UpdateCheckResult result) { current_check_.write(std::move(result)); }

void UpdaterState::set_updater_status(UpdaterStatus status) { status_.write(std::move(status)); }

UpdaterSnapshot UpdaterState::updater_status_snapshot() {
  UpdaterSnapshot snapshot;
  snapshot.mode = current_check_result();
  snapshot.download = status_.read_or(UpdaterStatus::idle());
  return snapshot;
}

UpdaterState& updater_state() {
  static UpdaterState state;
  return state;
}

Result<void> StashedUpdate::put(UpdateHandle handle) {
  bool const stored = slot_.with([&](std::optional<UpdateHandle>& held) { held = std::move(handle); });
  if (!stored) return fail("poisoned lock: another task failed inside");
  return ok();
}

std::optional<UpdateHandle> StashedUpdate::take() {
  std::optional<UpdateHandle> out;
  slot_.with([&](std::optional<UpdateHandle>& held) {
    out = std::move(held);
    // A moved-from optional still holds a value, so without the reset a second take would return a
    // hollow handle.
    held.reset();
  });
  return out;
}

}  // namespace norvel::updater
