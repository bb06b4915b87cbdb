/*
 * Hands a stored link request to its reader once, as JSON, or null when there is none or it has
 * grown too old. A take empties the slot first, then compares the record's own timestamp with the
 * clock's wall time, and only then converts it. The overloads without a clock fetch the wired
 * services and pass their clock and age limit on.
 */
#include "deep_link/pending.hpp"

#include "deep_link/detail/link.hpp"
#include "deep_link/detail/text.hpp"
#include "deep_link/host.hpp"

#include <spdlog/spdlog.h>

namespace norvel::deeplink {
namespace {

// The record's age when it is taken; a record stamped in the future counts as fresh.
std::uint64_t age_of(std::uint64_t ts, runtime::Clock const& clock) {
  auto now = unix_millis(clock);
  // Both values are unsigned, so a clock set back since the record was stored would otherwise wrap
  // to a huge age.
  return now > ts ? now - ts : 0;
}

// A negative limit becomes 0 instead of wrapping to a huge one.
std::uint64_t millis(std::chrono::milliseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

}  // namespace

void to_json(common::OrderedJson& j, PendingRunFlow const& v) {
  j = common::OrderedJson::object();
  j["flowId"] = v.flow_id;
  j["prompt"] = v.prompt;
  j["autosend"] = v.autosend;
  j["ts"] = v.ts;
}

void to_json(common::OrderedJson& j, PendingInstallTemplate const& v) {
  j = common::OrderedJson::object();
  j["templateId"] = v.template_id;
  j["ts"] = v.ts;
}

std::uint64_t unix_millis(runtime::Clock const& clock) {
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

common::OrderedJson take_pending_run_flow(PendingRunFlowState& state, runtime::Clock const& clock,
                                          std::chrono::milliseconds max_age) {
  // Taken before the age is known, so an expired record is gone too and of two concurrent callers
  // only one gets it.
  auto record = state.take();
  if (!record) return nullptr;
  auto const age = age_of(record->ts, clock);
  // A record exactly at the limit still passes: with 300000 ms, an age of 300000 is handed out and
  // 300001 is dropped.
  if (age > millis(max_age)) {
    spdlog::warn("[DeepLink:run-flow] take: pending 已过期 (age={}ms > {}ms)，丢弃", age, millis(max_age));
    return nullptr;
  }
  // The log gets the prompt's length in characters, not its text.
  spdlog::info("[DeepLink:run-flow] take: 消费 pending flowId={} promptLen={} autosend={}",
               detail::loggable_value(record->flow_id),
               detail::char_count(record->prompt), record->autosend);
  return common::OrderedJson(*record);
}

common::OrderedJson take_pending_install_template(PendingInstallTemplateState& state, runtime::Clock const& clock,
                                                  std::chrono::milliseconds max_age) {
  auto record = state.take();
  if (!record) return nullptr;
  auto const age = age_of(record->ts, clock);
  if (age > millis(max_age)) {
    spdlog::warn("[DeepLink:install-template] take: pending 已过期 (age={}ms > {}ms)，丢弃", age, millis(max_age));
    return nullptr;
  }
  spdlog::info("[DeepLink:install-template] take: 消费 pending templateId={}", detail::loggable_value(record->template_id));
  return common::OrderedJson(*record);
}

common::OrderedJson take_pending_run_flow(PendingRunFlowState& state) {
  // This copy has its clock set, so it can be dereferenced without a check.
  auto services = deep_link_services();
  return take_pending_run_flow(state, *services.clock, services.timings.pending_max_age);
}

common::OrderedJson take_pending_install_template(PendingInstallTemplateState& state) {
  auto services = deep_link_services();
  return take_pending_install_template(state, *services.clock, services.timings.pending_max_age);
}

}  // namespace norvel::deeplink
