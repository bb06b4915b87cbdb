// A gate host that records window changes and events, for the gate and installer tests.
#pragma once

#include "runtime_manager/gate_host.hpp"
#include "runtime_manager/progress.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvel::test {

// Stands in for the real window and event host by keeping everything in memory. Window calls land
// in one list, install progress payloads in a second and other events in a third, and the tests
// read copies of these. The installer goes on after the gate has returned, so one mutex guards the
// lists and wait_for_op() lets a test sleep until a given window call is recorded. The public
// hooks and switches are not locked: set them before the run starts.
class FakeGateHost final : public runtimes::GateHost {
 public:
  // The main window exists from the start without a recorded operation, so ops() begins empty.
  explicit FakeGateHost(runtime::Runtime& rt) : rt_(rt) { windows_.insert("main"); }

  runtime::Runtime& runtime() override { return rt_; }

  Result<void> emit(std::string_view event, common::OrderedJson const& payload) override {
    // Events other than install progress are stored without waking a waiter, since wait_for_op()
    // looks only at window operations.
    if (event != runtimes::install_progress_event) {
      std::lock_guard lock(mutex_);
      states_.push_back(std::string(event) + " " + payload.dump());
      return ok();
    }
    // Comes before the hook and the recording, so a payload that throws leaves no trace in
    // progress().
    if (throw_on && throw_on(payload)) throw std::runtime_error("event bus gone");
    // Called without the mutex held, so the hook may use the accessors; the current payload is not
    // among them yet.
    if (on_emit) on_emit(payload);
    record("emit " + std::string(event), payload.dump());
    return ok();
  }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows_.count(std::string(label)) != 0;
  }
  Result<void> show_window(std::string_view label) override {
    record("show " + std::string(label));
    return ok();
  }
  Result<void> focus_window(std::string_view label) override {
    record("focus " + std::string(label));
    return ok();
  }
  Result<void> close_window(std::string_view label) override {
    {
      // The lock must end before record(), which takes the same non-recursive mutex and would
      // deadlock.
      std::lock_guard lock(mutex_);
      windows_.erase(std::string(label));
    }
    record("close " + std::string(label));
    return ok();
  }
  Result<void> create_window(runtimes::SetupWindowOptions const& o) override {
    // A refusal leaves no window, no stored options and no recorded operation.
    if (refuse_windows) return fail("the backend is gone");
    {
      // The window and its options are stored before the operation is recorded, so whoever waits
      // for the create finds both.
      std::lock_guard lock(mutex_);
      windows_.insert(o.label);
      created.push_back(o);
    }
    record("create " + o.label);
    return ok();
  }

  runtimes::SetupState& setup_state() override { return state; }
  std::string locale() override { return language; }

  // Window operations in order ("show main", "create runtime_setup", ...).
  std::vector<std::string> ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
  }
  // Payloads of "runtime-install-progress", parsed.
  std::vector<nlohmann::json> progress() const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    // Parsing into plain json sorts the keys; tests that care about field order use
    // raw_progress().
    for (auto const& p : payloads_) out.push_back(nlohmann::json::parse(p));
    return out;
  }
  std::vector<std::string> raw_progress() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

  // The other events, each as "name payload".
  std::vector<std::string> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }

  // Returns at once if the operation was recorded at any earlier time, so it cannot wait for a
  // second occurrence. False means the limit ran out.
  bool wait_for_op(std::string const& op, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (auto const& o : ops_)
        if (o == op) return true;
      return false;
    });
  }

  bool refuse_windows = false;
  // A record it holds true for throws instead of being sent.
  std::function<bool(common::OrderedJson const&)> throw_on;
  // Sees every payload as it is emitted, on the emitting task.
  std::function<void(common::OrderedJson const&)> on_emit;
  std::vector<runtimes::SetupWindowOptions> created;
  runtimes::SetupState state;
  std::string language = "zh-CN";

 private:
  // With a payload only the payload is kept and the operation text is dropped, which is why emits
  // never show up in ops().
  void record(std::string op, std::optional<std::string> payload = std::nullopt) {
    {
      std::lock_guard lock(mutex_);
      if (payload)
        payloads_.push_back(std::move(*payload));
      else
        ops_.push_back(std::move(op));
    }
    changed_.notify_all();
  }

  // Held by reference: the runtime must outlive this host.
  runtime::Runtime& rt_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> windows_;
  std::vector<std::string> ops_;
  std::vector<std::string> payloads_;
  std::vector<std::string> states_;
};

}  // namespace norvel::test
