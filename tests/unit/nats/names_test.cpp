#include "nats/jetstream.hpp"
#include "nats/log_mask.hpp"
#include "nats/server_url.hpp"
#include "nats/subject.hpp"

#include <gtest/gtest.h>

namespace norvel::nats {
namespace {

TEST(LogMask, SecretsInSubjectsAndAddressesNeverShow) {
  struct Case {
    std::string text;
    std::string shown;
  };
  std::vector<Case> const cases = {
      // How nats-server words its refusals: the subject quoted inside a sentence.
      {"'Permissions Violation for Publish to \"user.Zq9sec.sync_instances\"'",
       "'Permissions Violation for Publish to \"user.***.sync_instances\"'"},
      {"Permissions Violation for Subscription to user.Zq9sec.* using queue \"\"",
       "Permissions Violation for Subscription to user.***.* using queue \"\""},
      {"user.Zq9sec", "user.***"},
      {"two: user.Zq9a.ping, user.Zq9b.force_logout", "two: user.***.ping, user.***.force_logout"},
      // Only a subject that starts with the user's prefix: other names that end in "user" stay.
      {"superuser.name $KV.user_presence.42", "superuser.name $KV.user_presence.42"},
      {"user.", "user."},
      {"wss://bob:pw-Zq9@host.example:443/nats/ws?auth=Zq9#f", "wss://***@host.example:443/nats/ws"},
      {"cannot connect to nats://u@127.0.0.1:4222: refused", "cannot connect to nats://***@127.0.0.1:4222: refused"},
      {"see \"https://h.example/p?token=Zq9\" now", "see \"https://h.example/p\" now"},
      {"wss://host.example/nats/ws", "wss://host.example/nats/ws"},
      {"no secret here: connection refused", "no secret here: connection refused"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(mask_secrets(c.text), c.shown) << c.text;
    EXPECT_EQ(mask_secrets(c.shown), c.shown) << "masking twice changes nothing: " << c.shown;
  }
}

TEST(Subjects, PublishSubscribeAndReplyRules) {
  struct Case {
    std::string subject;
    bool publish;
    bool subscribe;
  };
  std::vector<Case> const cases = {
      {"user.abc.ping", true, true},
      {"_INBOX.x.1", true, true},
      {"$KV.user_presence.u-1", true, true},
      {"a", true, true},
      {"a*b.c", true, true},  // a literal star inside a token
      {"user.abc.*", false, true},
      {"user.>", false, true},
      {"*.*", false, true},
      {"a.>.b", false, false},
      {"", false, false},
      {"a..b", false, false},
      {".a", false, false},
      {"a.", false, false},
      {"a b", false, false},
      {"a\tb", false, false},
      {"a\r\nPUB x 1", false, false},
      {"a\nb", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(bool(check_publish_subject(c.subject)), c.publish) << "publish '" << c.subject << "'";
    EXPECT_EQ(bool(check_subscribe_subject(c.subject)), c.subscribe) << "subscribe '" << c.subject << "'";
  }
  auto const refused = check_publish_subject("user.SECRET-1 .x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.find("SECRET"), std::string::npos) << "errors never repeat the subject";
}

TEST(Subjects, HeadersQueueGroupsBucketsAndKeys) {
  EXPECT_TRUE(check_header("Nats-Msg-Id", "a b c"));
  EXPECT_FALSE(check_header("Bad Name", "v"));
  EXPECT_FALSE(check_header("Na:me", "v"));
  EXPECT_FALSE(check_header("Name", "v\r\nX: injected"));
  EXPECT_FALSE(check_header("", "v"));
  EXPECT_TRUE(check_queue_group("workers"));
  EXPECT_FALSE(check_queue_group("two words"));
  EXPECT_TRUE(check_bucket_name("user_presence"));
  EXPECT_FALSE(check_bucket_name("user.presence"));
  EXPECT_FALSE(check_bucket_name(""));
  for (auto key : {"u1", "user.with.dot", "a/b=c_d-e"}) EXPECT_TRUE(check_key(key)) << key;
  for (auto key : {"", ".u", "u.", "a b", "a*", "a>"}) EXPECT_FALSE(check_key(key)) << key;
}

TEST(ServerAddress, SchemesPortsAndPaths) {
  struct Case {
    std::string text;
    Scheme scheme;
    std::string host;
    std::uint16_t port;
    std::string path;
  };
  std::vector<Case> const cases = {
      {"nats://127.0.0.1:4333", Scheme::nats, "127.0.0.1", 4333, "/"},
      {"localhost", Scheme::nats, "localhost", 4222, "/"},
      {"tls://demo.example:7422", Scheme::tls, "demo.example", 7422, "/"},
      {"ws://127.0.0.1:8080", Scheme::ws, "127.0.0.1", 8080, "/"},
      {"wss://nats.example/nats/ws", Scheme::wss, "nats.example", 443, "/nats/ws"},
      {"wss://nats.example:8443/nats/ws?x=1", Scheme::wss, "nats.example", 8443, "/nats/ws?x=1"},
      {"ws://[::1]:9000/", Scheme::ws, "::1", 9000, "/"},
  };
  for (auto const& c : cases) {
    auto u = parse_server_url(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
  }
  EXPECT_EQ(parse_server_url("ws://[::1]:9000/")->authority(), "[::1]:9000");
  for (auto bad : {"http://x", "nats://", "nats://host:0", "nats://host:70000", "wss://user:pw@host/"})
    EXPECT_FALSE(parse_server_url(bad)) << bad;
  // A host is checked as it is used, after its escapes are decoded: nothing in it may end a
  // header line, add credentials or a path, or cut a text.
  for (auto escaped : {"wss://evil.example%0d%0aX-Injected:1/nats/ws", "nats://%40:2", "tls://a%2fb:1",
                       "ws://a%00b:80", "nats://a%20b:1", "nats://a%3a1:2", "ws://[v1.x]:80"})
    EXPECT_EQ(parse_server_url(escaped).error().message, "invalid server address: bad host") << escaped;
}

TEST(ServerAddress, CommaSeparatedLists) {
  auto list = parse_server_list(" nats://127.0.0.1:4001,tls://b.example:4002 ,  wss://c.example/nats/ws");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].authority(), "127.0.0.1:4001");
  EXPECT_EQ((*list)[1].scheme, Scheme::tls);
  EXPECT_EQ((*list)[2].path, "/nats/ws");
  EXPECT_EQ(parse_server_list("wss://one.example")->size(), 1u);

  struct Bad {
    std::string text;
    std::string error;
  };
  std::string many;
  for (std::size_t i = 0; i <= max_servers; ++i) many += (i ? "," : "") + std::string("nats://127.0.0.1:4222");
  std::vector<Bad> const bad = {
      {"", "invalid server address: entry 1 of the list is empty"},
      {"nats://a:1,,nats://b:2", "invalid server address: entry 2 of the list is empty"},
      {"nats://a:1,", "invalid server address: entry 2 of the list is empty"},
      {"nats://a:1,wss://bob:pw-Zq9@b/", "credentials are not accepted in the address (entry 2 of the list)"},
      {"nats://a:1,nats://b:70000", "bad port (entry 2 of the list)"},
      {many, "more than 32 servers"},
  };
  for (auto const& c : bad) {
    auto r = parse_server_list(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("Zq9"), std::string::npos) << "an entry's text never shows";
  }
}

TEST(ServerAddress, PlainTransportsOnlyToTheLoopback) {
  struct Case {
    std::string text;
    bool allowed;
  };
  std::vector<Case> const cases = {
      {"wss://nats.example/nats/ws", true}, {"tls://nats.example:4222", true},   {"wss://10.0.0.5/ws", true},
      {"ws://127.0.0.1:8080", true},        {"nats://127.9.9.9", true},          {"ws://[::1]:9000/", true},
      {"nats://LocalHost:4222", true},      {"ws://nats.example/nats/ws", false}, {"nats://nats.example", false},
      {"nats.example:4222", false},         {"ws://10.0.0.5/ws", false},         {"nats://[::ffff:8.8.8.8]", false},
      {"ws://localhost.evil.example/", false}, {"nats://128.0.0.1", false},
  };
  for (auto const& c : cases) {
    auto u = parse_server_url(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(is_protected_transport(*u), c.allowed) << c.text;
  }
}

TEST(KvStreamConfig, DuplicateWindowNeverExceedsMaxAge) {
  using std::chrono::seconds;
  auto const presence = kv_stream_config({.bucket = "user_presence", .max_age = seconds(12), .history = 1});
  EXPECT_EQ(presence["name"], "KV_user_presence");
  EXPECT_EQ(presence["subjects"], nlohmann::json::array({"$KV.user_presence.>"}));
  EXPECT_EQ(presence["max_age"], 12'000'000'000LL);
  EXPECT_EQ(presence["duplicate_window"], 12'000'000'000LL);
  EXPECT_EQ(presence["max_msgs_per_subject"], 1);

  auto const long_lived = kv_stream_config({.bucket = "b", .max_age = seconds(3600), .history = 5});
  EXPECT_EQ(long_lived["duplicate_window"], 120'000'000'000LL);
  EXPECT_EQ(long_lived["max_msgs_per_subject"], 5);

  auto const forever = kv_stream_config({.bucket = "b", .max_age = seconds(0), .history = 1});
  EXPECT_EQ(forever["max_age"], 0);
  EXPECT_EQ(forever["duplicate_window"], 120'000'000'000LL);
}

}  // namespace
}  // namespace norvel::nats
