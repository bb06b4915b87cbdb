// Bringing the main window forward before an action wakes its page.
#pragma once

#include "deep_link/host.hpp"
#include "runtime/async_mutex.hpp"

#include <boost/asio/awaitable.hpp>

namespace norvel::deeplink::detail {

inline constexpr char const* main_window_label = "main";

// Held around each window operation of a link's action. Those operations wait for the main loop
// on the blocking pool, so a burst of links that need no question would otherwise hold one
// thread each; one at a time, a burst costs time, not threads.
boost::asio::awaitable<runtime::AsyncMutex::Guard> window_turn();

// Looks the main window up at most `timings.main_window_lookups` times, pausing
// `timings.main_window_retry` between two, and raises it once found; false after the last miss.
boost::asio::awaitable<bool> bring_main_window_forward(DeepLinkHost& app, runtime::Clock& clock,
                                                       DeepLinkTimings timings);

}  // namespace norvel::deeplink::detail
