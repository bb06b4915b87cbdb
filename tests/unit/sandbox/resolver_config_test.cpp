// The resolver settings a confined shell gets in place of the host's: what its own network cannot
// reach gives way to the user-mode network's forwarder, in the place of the first such entry.
#include "platform/confined_pty.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvel::test {
namespace {

TEST(ConfinedResolverConfig, UnreachableNameserversGiveWayToTheForwarder) {
  struct Case {
    std::string host;
    std::string confined;
  };
  std::vector<Case> const cases = {
      // Reachable through the user-mode network as from the host: kept as it is.
      {"nameserver 192.0.2.53\n", "nameserver 192.0.2.53\n"},
      {"search lan\nnameserver 198.51.100.1\nnameserver 198.51.100.2\noptions edns0\n",
       "search lan\nnameserver 198.51.100.1\nnameserver 198.51.100.2\noptions edns0\n"},
      // A local caching resolver: in its place, once, with the rest in order.
      {"# stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n",
       "# stub\nnameserver 10.0.2.3\noptions edns0 trust-ad\nsearch .\n"},
      {"nameserver 127.0.0.1\nnameserver ::1\nnameserver 0.0.0.0\n", "nameserver 10.0.2.3\n"},
      // Before a reachable one, the forwarder keeps the host's order of preference.
      {"nameserver\t127.0.1.1 \nnameserver 192.0.2.53\n", "nameserver 10.0.2.3\nnameserver 192.0.2.53\n"},
      // IPv6 has no way out of the namespace; an address inside the user-mode network names
      // something else there.
      {"nameserver 2001:db8::53\nnameserver 10.0.2.2\nnameserver 10.0.3.1\n",
       "nameserver 10.0.2.3\nnameserver 10.0.3.1\n"},
      // No nameserver at all: resolvers would ask the namespace's own loopback.
      {"", "nameserver 10.0.2.3\n"},
      {"search lan", "search lan\nnameserver 10.0.2.3\n"},
      // Lines the C library does not read as nameservers stay, and count for none.
      {"nameservers 127.0.0.1\n  nameserver 127.0.0.1\n",
       "nameservers 127.0.0.1\n  nameserver 127.0.0.1\nnameserver 10.0.2.3\n"},
  };
  for (auto const& c : cases) EXPECT_EQ(platform::confined_resolver_config(c.host), c.confined) << c.host;
}

}  // namespace
}  // namespace norvel::test
