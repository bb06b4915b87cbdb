// Unique tokens for reply inboxes.
#pragma once

#include <string>

namespace norvel::nats::detail {

// 22 characters of [0-9A-Za-z] from a random source seeded by the system, unique per process
// and connection with overwhelming likelihood.
std::string new_nuid();

}  // namespace norvel::nats::detail
