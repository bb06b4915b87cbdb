// What the connection's source files share: its waits, limits and event helper.
#pragma once

#include "nats/event.hpp"
#include "nats/options.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace norvel::nats::detail {

// Above this many unsent bytes, publishers wait for the writer, and the reader for the writer.
inline constexpr std::size_t high_water = 4 * 1024 * 1024;
inline constexpr std::size_t read_chunk = 64 * 1024;
inline constexpr char const* closed_text = "connection closed";
// What a handshake whose token the server refused fails with.
inline constexpr std::string_view refused_text = "authorization violation";

// Throws when cancelled, so that aborting a task waiting on "reply or time limit" ends it
// instead of passing for an expired limit.
inline boost::asio::awaitable<void> sleep_for(milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline Event make_event(EventKind kind, std::string text = {}) {
  Event e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

}  // namespace norvel::nats::detail
