/*
 * Keeps the latest record of each named row and the run's two flags, and sends changes through the
 * Emit passed in. One mutex covers both the change and its sending, so events leave in the order
 * the state changed. An Emit must therefore not call back into the same SetupState, because the
 * mutex is not recursive.
 */
#include "runtime_manager/setup_state.hpp"

#include "runtime_manager/progress.hpp"

namespace norvel::runtimes {

namespace {

std::string name_of(common::OrderedJson const& record) {
  auto it = record.find("name");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void SetupState::send_record(common::OrderedJson const& record, Emit const& emit) {
  std::lock_guard lock(mu_);
  std::string const name = name_of(record);
  // A record without a name is still sent, but it has no row to be kept in, so a replay leaves it
  // out.
  if (!name.empty()) {
    bool replaced = false;
    for (auto& row : rows_) {
      if (name_of(row) != name) continue;
      // Overwritten in place, so the row keeps its position from its first record.
      row = record;
      replaced = true;
      break;
    }
    if (!replaced) rows_.push_back(record);
  }
  emit(install_progress_event, record);
}

bool SetupState::begin_run(Emit const& emit) {
  std::lock_guard lock(mu_);
  if (running_) return false;
  running_ = true;
  // Reset so that a new run does not report the main window shown during the last one; the rows
  // stay.
  main_shown_ = false;
  emit(setup_state_event, state_payload());
  return true;
}

void SetupState::end_run(Emit const& emit) {
  std::lock_guard lock(mu_);
  running_ = false;
  emit(setup_state_event, state_payload());
}

void SetupState::main_shown(Emit const& emit) {
  std::lock_guard lock(mu_);
  main_shown_ = true;
  emit(setup_state_event, state_payload());
}

void SetupState::replay(Emit const& emit) const {
  std::lock_guard lock(mu_);
  for (auto const& row : rows_) emit(install_progress_event, row);
  emit(setup_state_event, state_payload());
}

bool SetupState::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::vector<common::OrderedJson> SetupState::rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

std::string SetupState::stage_of(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (auto const& row : rows_) {
    if (name_of(row) != name) continue;
    auto it = row.find("stage");
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  return {};
}

common::OrderedJson SetupState::state_payload() const {
  common::OrderedJson payload;
  payload["running"] = running_;
  payload["main_shown"] = main_shown_;
  return payload;
}

}  // namespace norvel::runtimes
