// Opening, finding, replacing and awaiting the program's secondary windows.
#pragma once

#include "runtime/clock.hpp"
#include "shell/app_handle.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvel::shell {

// The user agent of every web-view window the program creates.
inline constexpr std::string_view DESKTOP_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36 NorvelDesktop/1.0";

struct WindowRequest {
  std::string base_label;
  std::string page_path;
  std::string title;
  double width = 800;
  double height = 600;
};

struct OpenedWindow {
  bool created = false;
  std::string label;
};

struct WindowUtilsTiming {
  // The pause after each failed liveness probe of a window just created.
  std::chrono::milliseconds probe_pause{150};
};

// The windows of a kind among `labels`: the base label itself (N = 0) and "base-N" for an unsigned
// 32-bit N >= 2 written as an optional "+" and decimal digits. Sorted by N, ties kept in order.
std::vector<std::pair<std::string, std::uint32_t>> matching_window_labels(std::vector<std::string> const& labels,
                                                                          std::string_view base_label);

// Brings a live window of the kind forward, or creates one. Windows that are listed but no longer
// answer are destroyed on the way. Blocks the calling thread (window operations wait for the main
// loop, and a new window that does not answer is probed with pauses), so call it off the loop.
Result<OpenedWindow> open_or_focus_window(AppHandle const& app, WindowRequest const& request,
                                          WindowUtilsTiming const& timing = {});

// Waits until the event `event` is heard or `limit_seconds` have passed on `clock`; only logs the
// outcome.
boost::asio::awaitable<void> wait_for_window_ready(AppHandle app, std::string event, std::uint64_t limit_seconds,
                                                   runtime::Clock& clock = runtime::system_clock());

}  // namespace norvel::shell
