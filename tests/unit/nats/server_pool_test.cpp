// Which announced servers join a connection's pool, with what transport, and how a
// reconnection walks it.
#include "nats/detail/server_pool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvel::nats::detail {
namespace {

ServerUrl url(std::string const& text) { return parse_server_url(text).value(); }

// Flattens each entry to one text, so a single comparison covers order, scheme, address, origin
// and the name TLS is checked against. The path is added for WebSocket entries only.
std::vector<std::string> pool_text(ServerPool const& pool) {
  std::vector<std::string> out;
  for (auto const& e : pool.entries()) {
    char const* scheme = e.url.scheme == Scheme::nats ? "nats" : e.url.scheme == Scheme::tls ? "tls"
                         : e.url.scheme == Scheme::ws   ? "ws"
                                                        : "wss";
    out.push_back(std::string(scheme) + "://" + e.url.authority() + (e.url.websocket() ? e.url.path : "") +
                  (e.discovered ? " (announced)" : "") + (e.url.tls_name.empty() ? "" : " as " + e.url.tls_name));
  }
  return out;
}

TEST(ServerPool, AnnouncedServersTakeTheAnnouncersTransportAndNeverAWeakerOne) {
  struct Case {
    char const* name;
    std::string announcer;
    bool secure;  // the announcer was reached over TLS
    std::vector<std::string> announced;
    std::vector<std::string> pool;
    // Counts texts turned away, which a harmless duplicate is not: the last case expects 0
    // although three texts yield one new entry.
    std::size_t refused;
  };
  // An insecure announcer has its whole list refused, its own address included, hence 3 in the
  // first case. In the case of malformed texts, 11 of 12 are refused and only c.example gets in.
  // Host names compare without regard to case, so A.EXAMPLE is the announcer itself.
  std::vector<Case> const cases = {
      {"plain on the loopback adds no node, not even on the loopback, where anyone may listen",
       "nats://127.0.0.1:4001", false, {"127.0.0.1:4001", "127.0.0.1:4002", "10.0.0.2:4222"},
       {"nats://127.0.0.1:4001"}, 3},
      {"a server that required TLS has its nodes reached over TLS",
       "nats://127.0.0.1:4001", true, {"10.0.0.2:4222"}, {"nats://127.0.0.1:4001", "tls://10.0.0.2:4222 (announced) as 127.0.0.1"}, 0},
      {"tls stays tls, held to the announcer's name", "tls://a.example:4222", true, {"b.example:4222", "[fd00::2]:4222"},
       {"tls://a.example:4222", "tls://b.example:4222 (announced) as a.example", "tls://[fd00::2]:4222 (announced) as a.example"}, 0},
      {"wss nodes are wss at the root, without the configured path or query",
       "wss://a.example/nats/ws?k=v", true, {"10.0.0.2:443"},
       {"wss://a.example:443/nats/ws?k=v", "wss://10.0.0.2:443/ (announced) as a.example"}, 0},
      {"plain ws on the loopback adds none either",
       "ws://127.0.0.1:8080", false, {"127.0.0.1:8081", "evil.example:80"}, {"ws://127.0.0.1:8080/"}, 2},
      {"only bare host:port texts are taken",
       "tls://a.example:4222", true,
       {"nats://b.example:1", "u:pw@b.example:1", "b.example", "b.example:", "b.example:1/x", "b.example:1?q",
        "b.example:0", "b .example:1", "%40:2", "b%0d%0a.example:1", "b%2e.example:1", "c.example:4222"},
       {"tls://a.example:4222", "tls://c.example:4222 (announced) as a.example"}, 11},
      {"duplicates and the announcer itself are one entry each",
       "tls://a.example:4222", true, {"A.EXAMPLE:4222", "b.example:4222", "b.example:4222"},
       {"tls://a.example:4222", "tls://b.example:4222 (announced) as a.example"}, 0},
  };
  for (auto const& c : cases) {
    ServerPool pool({url(c.announcer)});
    auto const learned = pool.learn(c.announced, c.secure);
    EXPECT_EQ(pool_text(pool), c.pool) << c.name;
    EXPECT_EQ(learned.refused, c.refused) << c.name;
  }
}

TEST(ServerPool, AHostileAnnouncementIsCappedAndLaterAnnouncementsReplaceIt) {
  // The 3 limits announced entries only. The configured server comes on top, so the pool ends at 4
  // and the other 4997 of 5000 names count as refused.
  ServerPool pool({url("tls://a.example:4222")}, 3);
  std::vector<std::string> flood;
  for (int i = 0; i < 5000; ++i) flood.push_back("n" + std::to_string(i) + ".example:4222");
  auto const learned = pool.learn(flood, true);
  EXPECT_EQ(learned.added, 3u);
  EXPECT_EQ(learned.refused, 4997u);
  EXPECT_EQ(pool.entries().size(), 4u);

  // The cluster shrinks to two other nodes: the ones gone leave, room is made for the new one.
  auto const next = pool.learn({"n1.example:4222", "m.example:4222"}, true);
  // The pool held n0, n1 and n2. n1 is announced again and keeps its place, n0 and n2 leave, and
  // m.example takes a freed slot although the pool was at its cap.
  EXPECT_EQ(next.removed, 2u);
  EXPECT_EQ(next.added, 1u);
  EXPECT_EQ(pool_text(pool), (std::vector<std::string>{"tls://a.example:4222", "tls://n1.example:4222 (announced) as a.example",
                                                        "tls://m.example:4222 (announced) as a.example"}));
  // Configured servers stay whatever is announced, and so does the one in use.
  pool.set_current(2);
  // Index 2 is m.example, which this announcement does not name. It stays because it is in use,
  // while n1 is dropped.
  pool.learn({"z.example:4222"}, true);
  EXPECT_EQ(pool_text(pool), (std::vector<std::string>{"tls://a.example:4222", "tls://m.example:4222 (announced) as a.example",
                                                        "tls://z.example:4222 (announced) as a.example"}));
  // Removing n1 moves m.example from index 2 to 1, so the current index has to follow its entry.
  // Left at 2, it would point to z.example.
  EXPECT_EQ(pool.current().host, "m.example");
  // An announcement that names nobody changes nothing.
  pool.learn({}, true);
  // An empty list is not read as a cluster without nodes; if it were, z.example would be removed
  // here.
  EXPECT_EQ(pool.entries().size(), 3u);
}

TEST(ServerPool, AWalkTriesEveryOtherServerFirstAndTheLostOneLast) {
  ServerPool pool({url("nats://127.0.0.1:1"), url("nats://127.0.0.1:2"), url("nats://127.0.0.1:3")});
  // A walk gives indexes into the entries, starting after the current one and wrapping round: from
  // 0 that is 1, 2, 0, and from 2 it is 0, 1, 2.
  EXPECT_EQ(pool.walk(), (std::vector<std::size_t>{1, 2, 0}));
  pool.set_current(2);
  EXPECT_EQ(pool.walk(), (std::vector<std::size_t>{0, 1, 2}));
  ServerPool single({url("nats://127.0.0.1:1")});
  // With a single server the walk still names it, so a reconnection has something to try.
  EXPECT_EQ(single.walk(), (std::vector<std::size_t>{0}));
}

}  // namespace
}  // namespace norvel::nats::detail
