// The page commands that open the secondary windows and bring the main window forward.
#pragma once

#include "runtime/clock.hpp"
#include "shell/command_table.hpp"
#include "shell/window_utils.hpp"

#include <chrono>

namespace norvel::shell {

// The one set of parameters for each secondary window, shared by every opener.
WindowRequest mcp_window_request();
WindowRequest plugins_window_request();
WindowRequest skills_window_request();
WindowRequest settings_window_request();

// A secondary-window command: null, or the opener's failure text as a generic AppError.
boost::asio::awaitable<Outcome> show_secondary_window(AppHandle app, WindowRequest request,
                                                      WindowUtilsTiming timing = {});

boost::asio::awaitable<Outcome> show_main_window(AppHandle app);
boost::asio::awaitable<Outcome> show_main_window_and_reload(AppHandle app);

struct LogoutTiming {
  std::chrono::milliseconds pause_before_request{300};
};
boost::asio::awaitable<Outcome> logout_and_exit(AppHandle app, LogoutTiming timing = {},
                                                runtime::Clock& clock = runtime::system_clock());

}  // namespace norvel::shell
