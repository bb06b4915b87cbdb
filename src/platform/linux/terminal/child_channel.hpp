// The datagram channel of a program started on a terminal: what its starters send on it first,
// and the reading end the session keeps. No dependencies, so that the sandbox's start helper
// shares it.
#pragma once

#include <cstddef>
#include <string_view>

namespace norvel::platform::pty_detail {

// Sent from the program's own process before it runs, by the code that starts it: the kernel
// names that process as the sender, and from then on only its datagrams are kept.
inline constexpr std::string_view kChannelHello = "hello";

// Longer datagrams are not the program's and are dropped.
inline constexpr std::size_t kMaxChannelDatagram = 512;

}  // namespace norvel::platform::pty_detail
