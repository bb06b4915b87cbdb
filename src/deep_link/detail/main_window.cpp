/*
 * Raises the main window, pausing between failed tries, with each try made under one process-wide
 * lock so that window operations take turns.
 */
#include "deep_link/detail/main_window.hpp"

namespace norvel::deeplink::detail {

boost::asio::awaitable<runtime::AsyncMutex::Guard> window_turn() {
  static runtime::AsyncMutex turn;
  co_return co_await turn.lock();
}

boost::asio::awaitable<bool> bring_main_window_forward(DeepLinkHost& app, runtime::Clock& clock,
                                                       DeepLinkTimings timings) {
  // With 3 lookups there are at most two pauses; with 0 the result is false without a try.
  for (std::uint32_t lookup = 1; lookup <= timings.main_window_lookups; ++lookup) {
    bool raised = false;
    {
      // Not held across the pause, so one missing window holds up nobody else.
      auto turn = co_await window_turn();
      auto raising = app.raise_window(main_window_label);
      raised = co_await std::move(raising);
    }
    if (raised) co_return true;
    if (lookup < timings.main_window_lookups) co_await clock.sleep_for(timings.main_window_retry);
  }
  co_return false;
}

}  // namespace norvel::deeplink::detail
