// Bringing the main window forward before an action wakes its page.
#pragma once

#include "deep_link/host.hpp"

#include <boost/asio/awaitable.hpp>

namespace norvel::deeplink::detail {

inline constexpr char const* main_window_label = "main";

// Looks the main window up at most `timings.main_window_lookups` times, pausing
// `timings.main_window_retry` between two, and raises it once found; false after the last miss.
boost::asio::awaitable<bool> bring_main_window_forward(DeepLinkHost& app, runtime::Clock& clock,
                                                       DeepLinkTimings timings);

}  // namespace norvel::deeplink::detail
