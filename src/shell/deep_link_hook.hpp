// Links of the program's own URL scheme: found among arguments, described for the log, and handed
// to the router.
#pragma once

#include "runtime/clock.hpp"
#include "shell/setup.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace norvel::shell {

// Routes parsed links of the program's scheme, in order; reports its own failures.
using DeepLinkRouter = std::function<void(AppHandle const&, std::vector<std::string> const& links)>;

// The arguments that begin with "<scheme>://" (byte for byte) and parse as URLs, in order.
std::vector<std::string> deep_link_arguments(std::vector<std::string> const& args);

// The log form of a list of links: each as its parsed parts, with any user name, password, query
// and fragment replaced by "[redacted]" (they carry signatures and callback codes).
std::string describe_links(std::vector<std::string> const& links);

struct DeepLinkTiming {
  std::chrono::milliseconds startup_delay{2000};
};

// The set-up hook's deep-link facility: the desktop's scheme registration, the start-up links
// among `startup_args`, the "deep-link://new-url" listener and the delayed start-up routing.
DeepLinkFacility make_deep_link_facility(std::vector<std::string> startup_args, DeepLinkRouter router,
                                         std::function<Result<void>()> register_scheme,
                                         std::function<Result<bool>()> is_registered, DeepLinkTiming timing = {},
                                         runtime::Clock& clock = runtime::system_clock());

}  // namespace norvel::shell
