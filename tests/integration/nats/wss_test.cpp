// Our client against nats-server over wss://, with the npm client as the independent peer.
#include "fixture.hpp"

#include "nats/jetstream.hpp"
#include "support/nats/wait.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace norvel::nats::test {
namespace {

TEST_F(WssServer, TokenAndCertificateDecideAdmission) {
  // A second CA that did not sign the server's certificate. It gets a directory of its own so that
  // its files stay apart from those of the server's PKI.
  RootStore other_roots;
  TempDir other_dir("norvel-other-ca");
  TestPki other(other_dir.path());
  ASSERT_EQ(other_roots.add_pem_file(other.ca_file()).value(), 1u);

  struct Case {
    char const* name;
    std::optional<std::string> token;
    // When unset, the client falls back to its default roots; these must accept the server's
    // certificate, or the right token would not be admitted.
    std::optional<RootStore> roots;
    std::string expected;  // empty: admitted
  };
  // Each refused case departs from the admitted one in a single value, so the expected error can
  // only come from that value. The last one has the right token and fails on the certificate
  // alone.
  std::vector<Case> const cases = {
      {"right token", server_->token(), std::nullopt, ""},
      {"wrong token", "not-the-token", std::nullopt, "authorization violation"},
      {"no token", std::nullopt, std::nullopt, "authorization violation"},
      {"certificate from an untrusted CA", server_->token(), other_roots, "certificate verify failed"},
  };
  for (auto const& c : cases) {
    auto options = fast_options("");
    // Assigned as an optional, since sending no token at all is a case of its own that
    // fast_options, which is given a string, does not express here.
    options.token = c.token;
    options.tls.roots = c.roots;
    auto client = try_connect(std::move(options));
    if (c.expected.empty()) {
      ASSERT_TRUE(client) << c.name << ": " << client.error().message;
      EXPECT_TRUE(client->server_info().headers) << c.name;
      EXPECT_TRUE(client->connected());
    } else {
      ASSERT_FALSE(client) << c.name;
      EXPECT_NE(client.error().message.find(c.expected), std::string::npos)
          << c.name << ": " << client.error().message;
    }
  }
}

TEST_F(WssServer, UnreachableServerFailsPromptly) {
  // A port of a listener that has just closed: nothing answers there.
  std::uint16_t port;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block,
    // before the connection attempt, so the attempt meets a port without a listener.
    boost::asio::ip::tcp::acceptor a(io_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto client = try_connect(fast_options(server_->token()), "nats://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().message.find("cannot connect"), std::string::npos) << client.error().message;
  EXPECT_FALSE(try_connect(fast_options(""), "http://127.0.0.1:1"));
}

// With echo off the server keeps our publication from our own subscription; the peer sees it.
// The peer then publishes on the same subject, so the first message our subscription yields
// shows whether ours came back.
TEST_F(WssServer, EchoDecidesWhetherOwnPublicationsComeBack) {
  for (bool echo : {false, true}) {
    // A subject for each round keeps messages of the first round out of the second.
    std::string const subject = echo ? "echo.on" : "echo.off";
    auto options = fast_options(server_->token());
    options.echo = echo;
    auto client = connect(std::move(options));
    auto sub = client.subscribe(subject).value();
    auto const peer_sub = peer_->subscribe(subject);
    ASSERT_TRUE(run(client.flush()));

    ASSERT_TRUE(run(client.publish(subject, "from us")));
    // Waiting for the peer to see our message proves that the server has already routed it. Only
    // then does the peer publish, so with echo on ours is ahead of the peer's in the subscription.
    auto const seen = peer_->next_message(peer_sub, 5s);
    ASSERT_TRUE(seen) << "the peer never saw our publication";
    EXPECT_EQ((*seen)["data"], "from us");

    ASSERT_TRUE(peer_->call({{"op", "pub"}, {"subject", subject}, {"data", "from peer"}})["ok"]);
    auto first = run(sub.next());
    ASSERT_TRUE(first);
    // With echo on the peer's message is still queued behind ours and stays unread; with echo off
    // it is the only one to arrive.
    EXPECT_EQ(first->payload, echo ? "from us" : "from peer") << "echo " << echo;
  }
}

TEST_F(WssServer, RequestsBothWays) {
  auto client = connect();
  // From here on the peer answers each request on this subject with the prefix followed by the
  // request's data, so "hello" returns as "peer says: hello".
  ASSERT_TRUE(peer_->call({{"op", "reply"}, {"subject", "peer.echo"}, {"prefix", "peer says: "}})["ok"]);
  auto reply = run(client.request("peer.echo", "hello"));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->payload, "peer says: hello");

  // Our subscription answers the peer's request on the reply subject it carries.
  auto service = client.subscribe("cpp.service").value();
  // The peer asks over another connection, so the server must know our subscription first;
  // otherwise it could answer that nobody is listening.
  ASSERT_TRUE(run(client.flush()));
  // Started before the peer's call, because that call blocks this thread until the answer is in.
  // The I/O threads have to serve the request meanwhile.
  auto answer = io_.spawn([](Subscription& s, Client c) -> boost::asio::awaitable<bool> {
    auto req = co_await s.next();
    if (!req || !req->reply) co_return false;
    co_return bool(co_await c.publish(*req->reply, "cpp answers " + req->payload));
  }(service, client));
  auto const peer_reply = peer_->call({{"op", "request"}, {"subject", "cpp.service"}, {"data", "ping"}});
  EXPECT_TRUE(answer.get());
  ASSERT_TRUE(peer_reply["ok"]) << peer_reply.dump();
  EXPECT_EQ(peer_reply["data"], "cpp answers ping");

  // Several requests in flight share the inbox and each gets its own answer.
  auto a = io_.spawn(client.request("peer.echo", "a"));
  auto b = io_.spawn(client.request("peer.echo", "b"));
  // The two replies may arrive in either order; the payloads show that each reached the request it
  // belongs to.
  EXPECT_EQ(a.get().value().payload, "peer says: a");
  EXPECT_EQ(b.get().value().payload, "peer says: b");
}

TEST_F(WssServer, RequestFailuresAreDistinct) {
  auto client = connect();
  // With no subscription on the subject the server itself says so at once, and the request need
  // not run into its time limit.
  auto nobody = run(client.request("nobody.listens", "x"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message, "no responders");

  // The peer listens but never replies. The server therefore finds a subscriber and reports
  // nothing, which leaves the time limit as the only way for the request to end.
  auto const silent = peer_->subscribe("silent.service");
  (void)silent;
  auto slow = run(client.request("silent.service", "x", 150ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "timed out");

  // Spaces separate the fields of a NATS protocol line, so a subject holding one would be read as
  // two fields.
  auto bad = run(client.request("bad subject", "x"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("invalid subject"), std::string::npos);
  // The connection is still good after all three.
  EXPECT_TRUE(run(client.flush()));
}

TEST_F(WssServer, PayloadAboveServerLimitIsRefusedBeforeSending) {
  auto client = connect();
  auto const limit = client.max_payload();
  EXPECT_EQ(limit, 1024u * 1024u) << "nats-server's own default, as its INFO announces it";
  auto sub = client.subscribe("limit.test").value();
  // One byte over, 1048577 in all. A server that receives such a message reports a violation and
  // drops the connection, so the client has to refuse it itself.
  auto too_big = run(client.publish("limit.test", std::string(limit + 1, 'x')));
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().message.find("maximum payload exceeded"), std::string::npos);
  ASSERT_TRUE(run(client.publish("limit.test", std::string(limit, 'y'))));
  // The first message to arrive has exactly the allowed size, which also shows that nothing of the
  // refused one was delivered.
  auto got = run(sub.next());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload.size(), limit) << "the largest allowed message crosses many frames intact";
}

TEST_F(WssServer, FullSubscriptionDropsAndReportsOnce) {
  auto log = std::make_shared<EventLog>();
  auto options = fast_options(server_->token());
  // Of the five messages sent below, "0" and "1" fill the queue, and "2", "3" and "4" are dropped
  // as they arrive: the oldest are kept, not the newest.
  options.pending_messages_limit = 2;
  options.on_event = EventLog::recorder(log);
  auto client = connect(std::move(options));
  auto sub = client.subscribe("slow.sub").value();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(client.publish("slow.sub", std::to_string(i))));
  // The server answers the flush after it has sent the five messages back, so all of them have met
  // the queue before the first next() makes room.
  ASSERT_TRUE(run(client.flush()));
  // Events reach the handler apart from the flush, so the report may come a little later and has
  // to be waited for.
  ASSERT_TRUE(log->wait_for([](auto const& e) { return e.kind == EventKind::slow_consumer; }, 5s));
  EXPECT_EQ(run(sub.next())->payload, "0");
  EXPECT_EQ(run(sub.next())->payload, "1");
  EXPECT_FALSE(sub.try_next()) << "the rest were dropped";
  int reports = 0;
  for (auto const& e : log->events()) reports += e.kind == EventKind::slow_consumer;
  // Three messages were dropped but one event was raised: the report marks the start of an
  // overflow, not each loss.
  EXPECT_EQ(reports, 1);
  // Both queued messages have been taken out, so the subscription accepts new ones again; an
  // overflow does not end it.
  ASSERT_TRUE(run(client.publish("slow.sub", "room again")));
  EXPECT_EQ(run(sub.next())->payload, "room again");
}

TEST_F(WssServer, PresenceBucketOpenOrCreateAndPeerReadsPut) {
  auto client = connect();
  JetStream js(client);
  std::string const bucket = "user_presence";
  // Opening never creates the bucket. The exact error text matters, as it lets a caller tell a
  // missing bucket from other failures and go on to create it.
  auto opened = run(js.key_value(bucket));
  ASSERT_FALSE(opened) << "a fresh server has no bucket";
  EXPECT_EQ(opened.error().message, "stream not found");

  auto created = run(js.create_key_value({.bucket = bucket, .max_age = 12s, .history = 1}));
  ASSERT_TRUE(created) << created.error().message;
  std::string const value = R"({"user_id":"u.1","timestamp":1700000000})";
  auto revision = run(created->put("u.1", value));
  ASSERT_TRUE(revision) << revision.error().message;
  EXPECT_GE(*revision, 1u);

  // The independent client reads the entry, which checks the stream layout and subject naming that
  // both must share, not just that our client agrees with itself.
  auto const read = peer_->call({{"op", "kv_get"}, {"bucket", bucket}, {"key", "u.1"}});
  ASSERT_TRUE(read["ok"]) << read.dump();
  EXPECT_EQ(read["value"], value);
  EXPECT_EQ(read["revision"], *revision);
  auto const status = peer_->call({{"op", "kv_status"}, {"bucket", bucket}});
  ASSERT_TRUE(status["ok"]) << status.dump();
  EXPECT_EQ(status["ttl_ms"], 12000);
  EXPECT_EQ(status["history"], 1);
  // JetStream rejects a stream whose duplicate window is longer than its maximum age. The usual
  // window of two minutes exceeds 12 s, so creation has to shorten it.
  EXPECT_LE(status["duplicate_window_ns"].get<long long>(), status["max_age_ns"].get<long long>());

  auto reopened = run(js.key_value(bucket));
  ASSERT_TRUE(reopened) << reopened.error().message;
  auto entry = run(reopened->get("u.1"));
  // Two levels: the outer result says whether the read worked, the inner optional whether the key
  // exists. A missing key is thus a success without an entry.
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->value, value);
  EXPECT_FALSE(run(reopened->get("nobody")).value()) << "a missing key reads as none";
  // A key becomes the tail of a subject, as in $KV.user_presence.u.1, so a trailing dot would
  // leave an empty last token, which NATS does not allow.
  auto refused = run(reopened->put("ends.with.dot.", "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid key");
}

// Each request keeps its own time limit whatever the limits of the others in flight: a short one
// sent after long ones ends at its own, and the long ones (one with a limit beyond the clock's
// range) still get their late answers.
TEST_F(WssServer, RequestsInFlightKeepTheirOwnTimeLimits) {
  auto client = connect();
  auto service = client.subscribe("late.service").value();
  ASSERT_TRUE(run(client.flush()));
  auto const silent = peer_->subscribe("silent.service");
  (void)silent;

  // Converted to the clock's finer ticks and added to the current time, this limit would overflow,
  // and a wrapped deadline would end the request at once.
  auto endless = io_.spawn(client.request("late.service", "endless", std::chrono::milliseconds::max()));
  // Receiving the request here proves it is in flight before the next one starts. The message is
  // kept for its reply subject, which is answered only at the end.
  auto const held_endless = run(service.next());
  auto long_wait = io_.spawn(client.request("late.service", "long", 20s));
  auto const held_long = run(service.next());
  ASSERT_TRUE(held_endless && held_endless->reply && held_long && held_long->reply)
      << "the long requests never reached their responder";
  auto const t0 = std::chrono::steady_clock::now();
  // Sent last but due first: a wait already set for the 20 s deadline has to be brought forward to
  // 150 ms.
  auto const short_wait = run(client.request("silent.service", "short", 150ms));
  ASSERT_FALSE(short_wait);
  EXPECT_EQ(short_wait.error().message, "timed out");
  // The bound lies far above 150 ms to tolerate a slow machine, yet well below the 20 s of the
  // longer request.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the short request waited for the long one's limit";
  // A limit of zero only polls: both requests must still be waiting after the short one has timed
  // out.
  EXPECT_FALSE(long_wait.finished_within(0ms));
  EXPECT_FALSE(endless.finished_within(0ms));

  // Answered in the reverse of the order they were sent, so replies have to be matched by their
  // reply subject and not by position.
  ASSERT_TRUE(run(client.publish(*held_long->reply, "late answer")));
  ASSERT_TRUE(run(client.publish(*held_endless->reply, "later answer")));
  EXPECT_EQ(long_wait.get(5s).value().payload, "late answer");
  EXPECT_EQ(endless.get(5s).value().payload, "later answer");
}

// Aborting the task that waits ends the wait at once; the connection keeps working and a
// message that arrives afterwards is not lost.
TEST_F(WssServer, AbortingAWaitLeavesTheConnectionUsable) {
  auto client = connect();
  auto const hang = peer_->subscribe("hang.>");
  ASSERT_TRUE(peer_->call({{"op", "reply"}, {"subject", "alive.echo"}, {"prefix", ""}})["ok"]);

  auto request = io_.spawn(client.request("hang.request", "x", 30s));
  // Once the peer has the request, the task is past sending and waits for a reply, which is the
  // state the abort is meant to hit.
  ASSERT_TRUE(peer_->next_message(hang, 5s)) << "the request never left";
  auto const t0 = std::chrono::steady_clock::now();
  request.abort();
  // An aborted task has no result to hand over, so get() throws. It must do so long before the
  // request's own 30 s limit.
  EXPECT_ANY_THROW(request.get(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // A put is published on $KV.<bucket>.<key>, here $KV.hang.k. No such bucket was created, so no
  // stream acknowledges it, and the peer merely sees it pass.
  auto const hang_kv = peer_->subscribe("$KV.hang.>");
  KeyValue stuck(JetStream(client, 30s), "hang");
  auto put = io_.spawn(stuck.put("k", "v"));
  ASSERT_TRUE(peer_->next_message(hang_kv, 5s)) << "the put never left";
  put.abort();
  EXPECT_ANY_THROW(put.get(2s));

  auto sub = client.subscribe("abort.sub").value();
  ASSERT_TRUE(run(client.flush()));
  // The abandoned wait must also withdraw from the subscription; if it stayed registered, it would
  // take the message published below and "kept" would never reach the next reader.
  auto waiting = io_.spawn(sub.next());
  waiting.abort();
  EXPECT_ANY_THROW(waiting.get(2s));
  ASSERT_TRUE(peer_->call({{"op", "pub"}, {"subject", "abort.sub"}, {"data", "kept"}})["ok"]);
  auto kept = run(sub.next());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->payload, "kept");

  // A last round trip on the same client shows that the two abandoned replies left the request
  // machinery in order.
  auto alive = run(client.request("alive.echo", "still here"));
  ASSERT_TRUE(alive) << alive.error().message;
  EXPECT_EQ(alive->payload, "still here");
}

TEST_F(WssServer, CloseEndsSubscriptionsAndReportsClosed) {
  auto log = std::make_shared<EventLog>();
  auto options = fast_options(server_->token());
  options.name = "close-test";
  options.on_event = EventLog::recorder(log);
  auto client = connect(std::move(options));
  auto sub = client.subscribe("close.test").value();
  // Nothing is ever published on this subject, so only the close can end this wait.
  auto pending = io_.spawn(sub.next());
  client.close();
  EXPECT_FALSE(pending.get(5s)) << "a waiting subscription ends with the connection";
  EXPECT_TRUE(log->wait_for([](auto const& e) { return e.kind == EventKind::closed; }, 5s));
  // A deliberate close reports no "disconnected" step, unlike the lost server in the restart
  // tests.
  EXPECT_EQ(log->milestones(), (std::vector<std::string>{"connected", "closed"}));
  auto after = run(client.publish("close.test", "x"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "connection closed");
}

TEST_F(WssServer, LastHandleGoneClosesTheConnection) {
  // Counts by connection name because the server also lists others, such as the peer's. The
  // closure needs no capture, as server_ is static.
  auto count = [] {
    int n = 0;
    auto const connz = server_->monitor("/connz");
    for (auto const& c : connz["connections"])
      if (c.value("name", "") == "handle-test") ++n;
    return n;
  };
  {
    auto options = fast_options(server_->token());
    options.name = "handle-test";
    auto client = connect(std::move(options));
    // A second handle to the same connection, not a new one: the server still counts one.
    auto copy = client.clone();
    ASSERT_TRUE(norvel::test::nats::wait_until(5s, [&] { return count() == 1; }));
    auto sub = copy.subscribe("handle.test").value();
    ASSERT_TRUE(run(copy.flush()));
    { auto dropped = std::move(client); }
    { auto dropped = std::move(copy); }
    // Both handles are gone by now, each moved into a local that ended with its block, so only sub
    // is left to hold the connection.
    ASSERT_TRUE(peer_->call({{"op", "pub"}, {"subject", "handle.test"}, {"data", "still open"}})["ok"]);
    auto got = run(sub.next());
    ASSERT_TRUE(got) << "the subscription keeps the connection open";
    EXPECT_EQ(got->payload, "still open");
  }
  // The subscription went with the scope above. The server notices the closed socket in its own
  // time, hence the polling.
  EXPECT_TRUE(norvel::test::nats::wait_until(5s, [&] { return count() == 0; }));
}

}  // namespace
}  // namespace norvel::nats::test
