// Update checks: one check in silent or manual mode, the schedule, and the start-up entry.
#pragma once

#include "updater/updater.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace norvel::updater {

enum class TriggerMode : std::uint8_t { Silent = 0, Manual = 1 };

char const* mode_name(TriggerMode mode);

// One check. Reports only through the log, the state, the stashed update and the window.
boost::asio::awaitable<void> check(UpdaterApp app, TriggerMode mode);

// A silent check after the first delay, then one per period counted from the end of the first;
// ticks missed while a check ran come back to back. Never returns.
boost::asio::awaitable<void> scheduled_update_checks(UpdaterApp app);

// Registers the empty update holder when none is managed and starts the schedule, detached.
void init_updater(UpdaterApp const& app);

}  // namespace norvel::updater
