// A recording stand-in for the desktop shell as the updater sees it: windows as records, every
// request written to a journal, chosen requests made to fail.
#pragma once

#include "updater/host.hpp"
#include "updater/state.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <set>
#include <string>
#include <vector>

namespace norvel::test {

class FakeUpdaterHost final : public updater::UpdaterHost {
 public:
  explicit FakeUpdaterHost(runtime::Runtime& rt) : runtime_(rt) {}

  runtime::Runtime& runtime() override { return runtime_; }
  bool has_window(std::string_view label) override;
  Result<void> show_window(std::string_view label) override { return op("show", label); }
  Result<void> unminimize_window(std::string_view label) override { return op("unminimize", label); }
  Result<void> focus_window(std::string_view label) override { return op("focus", label); }
  Result<void> hide_window(std::string_view label) override { return op("hide", label); }
  Result<void> close_window(std::string_view label) override;
  Result<void> eval_in_window(std::string_view label, std::string_view script) override;
  Result<void> create_window(updater::UpdaterWindowSpec const& spec) override;
  Result<void> emit_to(std::string_view label, std::string_view event, common::OrderedJson const& payload) override;
  void restart_app() override;
  std::shared_ptr<updater::StashedUpdate> stashed_update() override;
  bool manage_stashed_update(std::shared_ptr<updater::StashedUpdate> holder) override;
  bool main_page_loaded() override { return main_loaded.load(); }

  // Test controls.
  // Whether "main" shows a page whose script runs.
  std::atomic<bool> main_loaded{false};
  void add_window(std::string label, std::string url = "/");
  // Requests named "<op> <label>" (for example "close updater") answer this error.
  void fail_on(std::string request, std::string error = "the window refused");
  // The shell refuses to manage a holder, as when the state manager is unavailable.
  void refuse_management();

  // Every request in order: "show main", "eval updater window.location.href = '...'",
  // "create updater /updater.html?mode=update", "emit updater updater://error \"...\"", "restart".
  std::vector<std::string> journal() const;
  void clear_journal();
  std::optional<std::string> window_url(std::string const& label) const;
  std::optional<updater::UpdaterWindowSpec> last_created() const;
  int restarts() const;
  // Waits until some journal entry equals `entry`.
  bool wait_for_entry(std::string const& entry, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until some journal entry starts with `prefix`.
  bool wait_for_prefix(std::string const& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  Result<void> op(std::string const& name, std::string_view label);
  Result<void> record(std::string entry);  // under the lock

  runtime::Runtime& runtime_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::string, std::less<>> windows_;  // label -> current page
  std::map<std::string, std::string> failures_;
  std::vector<std::string> journal_;
  std::optional<updater::UpdaterWindowSpec> last_created_;
  std::shared_ptr<updater::StashedUpdate> stash_;
  bool refuse_management_ = false;
  int restarts_ = 0;
};

}  // namespace norvel::test
