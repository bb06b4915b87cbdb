// The requests that a run-flow or install-template link leaves for the framed web application,
// in the two slots the shell manages, and the commands that take them out once.
#pragma once

#include "common/json_writer.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace norvel::deeplink {

struct PendingRunFlow {
  std::string flow_id;
  std::string prompt;
  bool autosend = false;
  std::uint64_t ts = 0;  // when stored, in milliseconds since the Unix epoch

  bool operator==(PendingRunFlow const&) const = default;
};

struct PendingInstallTemplate {
  std::string template_id;
  std::uint64_t ts = 0;

  bool operator==(PendingInstallTemplate const&) const = default;
};

// {"flowId", "prompt", "autosend", "ts"} and {"templateId", "ts"}.
void to_json(common::OrderedJson& j, PendingRunFlow const& v);
void to_json(common::OrderedJson& j, PendingInstallTemplate const& v);

// At most one record; the lock is held only to put it in or take it out.
template <class Record>
class PendingSlot {
 public:
  // Replaces a record that is there.
  void put(Record record) {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
  }
  // Leaves the slot empty.
  std::optional<Record> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(record_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<Record> record_;
};

// Distinct types, so the shell can manage and look up each by its type.
class PendingRunFlowState : public PendingSlot<PendingRunFlow> {};
class PendingInstallTemplateState : public PendingSlot<PendingInstallTemplate> {};

// Milliseconds since the Unix epoch on the clock's wall time; 0 before the epoch.
std::uint64_t unix_millis(runtime::Clock const& clock);

// The commands: the record, or null when there is none or it is older than `max_age`. The slot
// is empty afterwards either way.
common::OrderedJson take_pending_run_flow(PendingRunFlowState& state, runtime::Clock const& clock,
                                          std::chrono::milliseconds max_age);
common::OrderedJson take_pending_install_template(PendingInstallTemplateState& state, runtime::Clock const& clock,
                                                  std::chrono::milliseconds max_age);
// With the clock and age limit of the wired services.
common::OrderedJson take_pending_run_flow(PendingRunFlowState& state);
common::OrderedJson take_pending_install_template(PendingInstallTemplateState& state);

}  // namespace norvel::deeplink
