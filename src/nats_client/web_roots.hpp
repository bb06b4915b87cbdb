// The public web roots compiled into the program, so that a connection can be verified where the
// system offers no usable store.
#pragma once

#include <span>
#include <string_view>

namespace norvel::cloud {

// One PEM certificate per element, taken from the distribution's CA bundle when the program was
// built (a test build adds its own test root).
std::span<std::string_view const> embedded_web_roots();

}  // namespace norvel::cloud
