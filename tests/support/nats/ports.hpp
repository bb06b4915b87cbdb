// Loopback ports for servers that a test stops and starts again on the same address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace norvel::test::nats {

// `count` distinct ports free on 127.0.0.1 when asked, picked at random below the kernel's
// ephemeral range. A port let go inside that range can be taken as the local end of any outgoing
// connection on the machine while its server is down, and a full test run makes thousands of
// them; below it only another explicit bind can take it.
std::vector<std::uint16_t> restartable_ports(std::size_t count);

}  // namespace norvel::test::nats
