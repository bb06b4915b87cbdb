// Word from the system that its network may have come back: an address or a default route
// added, or a link that went up.
#pragma once

#include "common/result.hpp"

#include <string_view>

namespace norvel::platform {

// A descriptor, owned by the caller, that turns readable when the network configuration
// changes; each read yields a batch of the system's change messages. Nonblocking and
// close-on-exec.
Result<int> open_network_changes();

// Whether a batch read from that descriptor tells of a network that may have come back. Bytes
// that do not parse as whole messages are ignored.
bool network_came_up(std::string_view batch);

}  // namespace norvel::platform
