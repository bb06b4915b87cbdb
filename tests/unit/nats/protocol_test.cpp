/*
 * Checks the parts of the client protocol that need no socket: the lines the client writes, the
 * INFO it parses, the wait between reconnection attempts and the table of connection states.
 * Functions are called directly and their results compared with literal bytes or values. The
 * CONNECT checks go through a helper that cuts the line down to its JSON, so they do not depend on
 * key order.
 */
#include "nats/detail/protocol.hpp"
#include "nats/detail/state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace norvel::nats::detail {
namespace {

// Cuts 8 bytes of "CONNECT " from the front and 2 of CRLF from the end, hence size - 10 for the
// JSON between them. The EXPECTs do not stop the test, so parse still runs on a badly framed line
// and then throws.
nlohmann::json connect_object(ConnectFields const& f) {
  auto const line = connect_line(f);
  EXPECT_EQ(line.rfind("CONNECT ", 0), 0u);
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  return nlohmann::json::parse(line.substr(8, line.size() - 10));
}

TEST(ConnectLine, CarriesTheSessionOptions) {
  auto const j = connect_object({.name = "desk", .token = "tok en", .echo = false, .tls_required = true});
  EXPECT_EQ(j["auth_token"], "tok en");
  EXPECT_EQ(j["echo"], false);
  EXPECT_EQ(j["headers"], true);
  EXPECT_EQ(j["no_responders"], true);
  EXPECT_EQ(j["protocol"], 1);
  EXPECT_EQ(j["verbose"], false);
  EXPECT_EQ(j["pedantic"], false);
  EXPECT_EQ(j["tls_required"], true);
  EXPECT_EQ(j["name"], "desk");

  // Without a token the key must be absent, not null or empty. The check uses contains because
  // operator[] on a const json has undefined behaviour for a missing key.
  auto const anonymous = connect_object({.name = "", .token = std::nullopt, .echo = true, .tls_required = false});
  EXPECT_FALSE(anonymous.contains("auth_token"));
  EXPECT_EQ(anonymous["echo"], true);
}

TEST(ClientLines, ExactBytes) {
  // One string collects all six calls, so the comparison also shows that each call appends and
  // leaves the earlier bytes alone.
  std::string out;
  append_pub(out, "a.b", "", "hi");
  // An empty payload still gets its own CRLF after the "0" line, while the empty reply in the call
  // before leaves no extra space.
  append_pub(out, "a.b", "_INBOX.x.1", "");
  // HPUB carries two lengths, the header block and then the total: 10 bytes of version line, 6 of
  // "K: v" and 2 of blank line make 18, and 3 of payload make 21.
  append_hpub(out, "h", "r", "NATS/1.0\r\nK: v\r\n\r\n", "xyz");
  append_sub(out, "a.*", "", 3);
  append_sub(out, "a.>", "workers", 4);
  append_unsub(out, 3);
  EXPECT_EQ(out,
            "PUB a.b 2\r\nhi\r\n"
            "PUB a.b _INBOX.x.1 0\r\n\r\n"
            "HPUB h r 18 21\r\nNATS/1.0\r\nK: v\r\n\r\nxyz\r\n"
            "SUB a.* 3\r\n"
            "SUB a.> workers 4\r\n"
            "UNSUB 3\r\n");
  Headers h;
  h.add("K", "v");
  EXPECT_EQ(encode_headers(h), "NATS/1.0\r\nK: v\r\n\r\n");
}

TEST(Info, ReadsWhatTheClientActsOn) {
  auto info = parse_info(R"({"server_id":"S","max_payload":1024,"headers":true,"tls_required":true,
                             "auth_required":true,"ldm":true,"connect_urls":["10.0.0.1:4222"],"proto":1,
                             "ws_connect_urls":["10.0.0.1:443",7]})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->max_payload, 1024u);
  EXPECT_TRUE(info->headers);
  EXPECT_TRUE(info->tls_required);
  EXPECT_TRUE(info->lame_duck);
  EXPECT_EQ(info->connect_urls, std::vector<std::string>{"10.0.0.1:4222"});
  // The number 7 in the announced list is skipped, and neither the rest of the list nor the INFO
  // is lost.
  EXPECT_EQ(info->ws_connect_urls, std::vector<std::string>{"10.0.0.1:443"});
  EXPECT_FALSE(parse_info("not json"));
  // Valid JSON that is not an object is refused just as broken text is.
  EXPECT_FALSE(parse_info("[1,2]"));
}

TEST(ReconnectDelay, DoublesUpToTheCapPlusJitter) {
  Timing t;
  t.reconnect_delay_min = milliseconds(100);
  t.reconnect_delay_max = milliseconds(1000);
  t.reconnect_jitter = milliseconds(50);
  struct Case {
    int attempt;
    double random;
    long long expected_ms;
  };
  // The base is 100 ms doubled attempt - 1 times and cut at 1000: attempt 4 gives 800, attempt 5
  // would give 1600 and is held at 1000. Jitter comes after the cap, so 0.999 of 50 ms takes
  // attempt 40 to 1049, fraction dropped. Attempt 40 also shows that many doublings do not
  // overflow into a short wait.
  for (auto c : {Case{1, 0.0, 100}, Case{2, 0.0, 200}, Case{4, 0.0, 800}, Case{5, 0.0, 1000},
                 Case{40, 0.0, 1000}, Case{1, 0.5, 125}, Case{40, 0.999, 1049}})
    EXPECT_EQ(reconnect_delay(t, c.attempt, c.random).count(), c.expected_ms)
        << "attempt " << c.attempt << " random " << c.random;
}

TEST(ConnectionState, OnlyMeaningfulChanges) {
  using S = State;
  using I = Input;
  struct Case {
    S from;
    I input;
    // Empty when the input must leave the state as it is.
    std::optional<S> to;
  };
  std::vector<Case> const cases = {
      {S::connecting, I::handshake_done, S::connected},
      {S::connecting, I::close_requested, S::closed},
      {S::connecting, I::transport_lost, std::nullopt},
      {S::connected, I::transport_lost, S::reconnecting},
      {S::connected, I::close_requested, S::closed},
      {S::connected, I::handshake_done, std::nullopt},
      {S::connected, I::gave_up, std::nullopt},
      {S::reconnecting, I::handshake_done, S::connected},
      {S::reconnecting, I::gave_up, S::closed},
      {S::reconnecting, I::close_requested, S::closed},
      {S::reconnecting, I::transport_lost, std::nullopt},
      {S::closed, I::handshake_done, std::nullopt},
      {S::closed, I::close_requested, std::nullopt},
  };
  for (auto const& c : cases)
    EXPECT_EQ(next_state(c.from, c.input), c.to)
        << to_string(c.from) << " + input " << static_cast<int>(c.input);
}

}  // namespace
}  // namespace norvel::nats::detail
