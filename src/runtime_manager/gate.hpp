// The start-up gate: show the main window when every runtime is ready, else open the set-up
// window and install what is missing in the background.
#pragma once

#include "runtime/clock.hpp"
#include "runtime_manager/gate_host.hpp"
#include "runtime_manager/progress.hpp"
#include "runtime_manager/specs.hpp"
#include "runtime_manager/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

namespace norvel::runtimes {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view setup_window_label = "runtime_setup";

// The set-up window in the language of `locale` ("zh-CN" or "en-US").
SetupWindowOptions setup_window_options(std::string_view locale = "zh-CN");

// The detected entries that are Missing and have a row with at least one source, in order.
std::vector<DetectedRuntime> missing_runtimes(std::vector<DetectedRuntime> const& detected);

// One "pending" or "ready" record per detected runtime, then Python's; current 0 and total the
// number of missing runtimes + 1.
std::vector<RuntimeInstallProgress> initial_records(std::vector<DetectedRuntime> const& detected,
                                                    std::vector<DetectedRuntime> const& missing, bool python_ready);

// Runs on the calling thread (a blocking-pool job of the shell's set-up hook), blocking while
// detection and the Python probe (at most `timing.python_probe_limit`) run; the installation
// itself is a task of the host's runtime, never awaited.
void gate_runtime_setup(std::shared_ptr<GateHost> host, Timing timing = {},
                        runtime::Clock& clock = runtime::system_clock());

// Another run for what is still missing, asked for by the set-up page after a failure; refused
// while a run goes on. Blocks while detection and the Python probe run; the installation is a
// task of the host's runtime. Main is up already and stays as it is.
Result<void> retry_runtime_setup(std::shared_ptr<GateHost> host, Timing timing = {},
                                 runtime::Clock& clock = runtime::system_clock());

// Sends one page every row so far and the run's state.
void replay_setup_state(GateHost& host, SetupState::Emit const& to_page);

// The timings, with the limits the runtime settings give in place of the built-in ones.
Timing timing_from_settings();

// Sends the initial records, installs, then shows "main" (unless `main_up`). Main comes up at
// the set-up's limit at the latest, the installation going on behind it. After a success the
// set-up window is closed; after a failure each runtime left without an outcome is reported
// failed and the set-up window stays open above main, showing the failure with a retry, until
// the user closes it.
boost::asio::awaitable<void> install_runtimes_in_background(std::shared_ptr<GateHost> host,
                                                            std::vector<RuntimeInstallProgress> records,
                                                            std::vector<DetectedRuntime> missing, Timing timing,
                                                            runtime::Clock& clock, bool main_up = false);

}  // namespace norvel::runtimes
