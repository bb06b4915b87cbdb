// The updater window: opened or re-aimed in one of its three modes, told of a check error, closed.
#pragma once

#include "common/result.hpp"
#include "updater/updater.hpp"

#include <string>

namespace norvel::updater {

inline constexpr char const* updater_window_label = "updater";
inline constexpr char const* main_window_label = "main";
inline constexpr char const* update_page = "/updater.html?mode=update";
inline constexpr char const* latest_page = "/updater.html?mode=latest";
inline constexpr char const* error_page = "/updater.html?mode=error";

// The attributes of a newly created updater window showing `url`.
UpdaterWindowSpec updater_window_spec(UpdaterApp const& app, std::string url);

// Reuses (shows, unminimizes, focuses and re-aims) the open window or creates it; failures are
// logged or ignored.
void open_updater_window(UpdaterApp const& app, std::string const& address);

// Opens the window in error mode and, in a task of its own, hands it the message a moment later.
void open_updater_error_window(UpdaterApp const& app, std::string message);

// Shows, unminimizes and focuses "main" when it exists (a forced check hid it).
void show_main_window(UpdaterApp const& app);

// Closes the window when it is open; after a forced result brings "main" back.
Result<void> close_updater_window(UpdaterApp const& app);

}  // namespace norvel::updater
