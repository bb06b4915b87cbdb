// The watch of a command that outlived its wait: state reports, progress, reminder and final mails.
#pragma once

#include "ht_integration/session_manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace norvel::terminal {

// Starts the session's watch task and files it in the manager's registry, replacing an older
// watch of the same session. Must be called from within the manager's runtime.
void register_watch(std::shared_ptr<SessionManager> manager, std::string session_id,
                    WatchContext const& watch, Generation notified_generation);

// Progress stage of a command that has run `secs` seconds: 0 below 100 s, 1 below 300 s, 2 below
// 30 min, 3 below 1 h, then one more for each doubling of the hours up to 16 h, and one more for
// each further day.
std::uint64_t watch_stage(std::uint64_t secs);

// Posts a message to the flow chat session; never fails, the outcome is logged.
boost::asio::awaitable<void> send_mailbox(SessionManager& manager, WatchContext watch,
                                          std::string content);

}  // namespace norvel::terminal
