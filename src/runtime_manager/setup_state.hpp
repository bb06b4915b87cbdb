// What the runtime set-up has shown so far: every row's last record and whether a run is going
// on, kept for the life of the application so a page that opens late shows what an early one
// shows.
#pragma once

#include "common/json_writer.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::runtimes {

// Sent beside the progress records whenever the run's state changes, and on a page's request.
inline constexpr std::string_view setup_state_event = "runtime-setup-state";

class SetupState {
 public:
  using Emit = std::function<void(std::string_view event, common::OrderedJson const& payload)>;

  // Keeps a progress record as its row's latest and sends it in one step, so a replay never
  // falls between a record's keeping and its sending.
  void send_record(common::OrderedJson const& record, Emit const& emit);

  // Starts a run unless one is going on; false then.
  bool begin_run(Emit const& emit);
  void end_run(Emit const& emit);
  // The main window came up while the run goes on.
  void main_shown(Emit const& emit);

  // Sends every row's latest record, then the run's state, to one page.
  void replay(Emit const& emit) const;

  bool running() const;
  std::vector<common::OrderedJson> rows() const;
  // The stage of the row's latest record, or empty.
  std::string stage_of(std::string_view name) const;

 private:
  common::OrderedJson state_payload() const;  // with mu_ held

  mutable std::mutex mu_;
  std::vector<common::OrderedJson> rows_;  // in the order of their first record
  bool running_ = false;
  bool main_shown_ = false;
};

}  // namespace norvel::runtimes
