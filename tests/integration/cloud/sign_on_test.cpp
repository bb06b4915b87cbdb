// Single sign-on between two clients of one user, and the on-connect steps after a reconnection.
#include "fixture.hpp"

#include "support/nats/dropping_proxy.hpp"

#include <gmock/gmock.h>

#include <thread>

namespace norvel::cloud::test {
namespace {

TEST_F(CloudTest, SecondClientOfTheUserStopsTheFirst) {
  auto const snapshots = peer_->subscribe("user.K1.sync_instances");
  PageEvents pages_a, pages_b;
  auto oa = options("norvel-cloud-a", *server_);
  oa.neighbours.emit_to_pages = pages_a.emitter();
  auto a = make_link(std::move(oa));
  auto ob = options("norvel-cloud-b", *server_);
  ob.neighbours.emit_to_pages = pages_b.emitter();
  auto b = make_link(std::move(ob));

  LogCapture log;
  sign_in(a, "K1");
  ASSERT_TRUE(wait_running(a));
  ASSERT_TRUE(peer_->next_message(snapshots, 10s)) << "A's on-connect steps are done";

  // Both clients hold the same user (one process here, so one user record).
  sign_in(b, "K1");
  ASSERT_TRUE(pages_a.wait_for_count(1, 10s)) << log.joined();
  auto const events = pages_a.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "force_logout");
  EXPECT_EQ(events[0].second.dump(), R"({"reason":"另一个客户端已登录"})");
  EXPECT_FALSE(run(a->session_state()));
  EXPECT_FALSE(a->active_nats_client());
  EXPECT_TRUE(log.contains("[SSO][④] ✅ 收到 force_logout NATS 消息: subject=user.***.force_logout, payload="));
  // Logged just after the event reached the pages.
  EXPECT_TRUE(wait_log(log, "[SSO][④] ✅ emit force_logout 成功"));

  // B keeps its session: its own kick never came back to it.
  ASSERT_TRUE(wait_running(b));
  ASSERT_TRUE(peer_->next_message(snapshots, 10s)) << "B's on-connect steps are done";
  EXPECT_EQ(request("user.K1.ping")["data"], R"({"success":true,"pong":true})");
  EXPECT_TRUE(pages_b.events().empty());
  ASSERT_TRUE(run(b->session_state()));
  EXPECT_TRUE(b->active_nats_client());
  // The user record is left as it was: only the session of A ended.
  EXPECT_TRUE(run(common::get_current_user_record()));
}

TEST_F(CloudTest, ReconnectionRunsTheOnConnectStepsAgain) {
  // A server of its own, so the restart disturbs no other test.
  NatsServer server(ServerConfig{}, pki_.get());
  auto link = make_link(options("norvel-cloud-restart", server));
  LogCapture log;
  sign_in(link, "K2");
  ASSERT_TRUE(wait_running(link));
  ASSERT_TRUE(wait_log(log, "[NATS] sync_instances published"));
  EXPECT_TRUE(log.contains("[NATS] Event::Connected (首次连接，由会话启动触发 on_nats_connected)"));
  // The first renewal runs beside the snapshot; a stop while it is in flight would lose it.
  ASSERT_TRUE(wait_log(log, "[NATS_DIAG] heartbeat.reconnect_put_ok key=u1")) << log.joined();

  server.stop();
  ASSERT_TRUE(wait_log(log, "[NATS] Event::Disconnected"));
  server.start();
  ASSERT_TRUE(wait_log(log, "[NATS] Event::Connected，触发 on_nats_connected", 15s)) << log.joined();
  EXPECT_TRUE(wait_until(15s, [&] {
    return count_lines(log, "[SSO][KICK] ✅ 广播 force_logout 成功") == 2 &&
           count_lines(log, "[NATS] sync_instances published") == 2;
  })) << log.joined();
  // The presence entry is renewed at once after each connection.
  EXPECT_TRUE(wait_until(15s, [&] { return count_lines(log, "[NATS_DIAG] heartbeat.reconnect_put_ok key=u1") == 2; }))
      << log.joined();
  // The session itself went on through the interruption.
  EXPECT_TRUE(run(link->session_state()));
  run(link->ensure_session_stopped());
}


// A server that drops every connection soon after its handshake: the client comes back at the
// maintained clients' pace, its waits growing to their 2 s cap, instead of many times a second,
// and each reconnection still kicks the user's other clients.
TEST_F(CloudTest, AServerThatDropsEveryConnectionIsMetAtTheClientsPaceAndEachReconnectionKicks) {
  using Clock = norvel::test::nats::DroppingProxy::Clock;
  auto const tcp = server_->tcp_url();
  auto const port = static_cast<std::uint16_t>(std::stoi(tcp.substr(tcp.rfind(':') + 1)));
  norvel::test::nats::DroppingProxy proxy(port, 300ms);
  auto o = options("norvel-cloud-storm", *server_);
  o.server_url = [url = proxy.url()] { return url; };
  o.timing.client = Timing{}.client;
  o.random = [] { return 0.0; };
  auto link = make_link(std::move(o));
  auto const kicks = peer_->subscribe("user.K3.force_logout");
  LogCapture log;
  sign_in(link, "K3");
  ASSERT_TRUE(wait_running(link)) << log.joined();
  ASSERT_TRUE(wait_log(log, "[NATS] sync_instances published")) << log.joined();
  ASSERT_TRUE(peer_->next_message(kicks, 10s)) << "the session's own kick";
  // The first connection has lasted: its loss is not one of the storm's.
  std::this_thread::sleep_for(Timing{}.client.stable_connection);

  proxy.arm();
  auto const armed = Clock::now();
  std::this_thread::sleep_for(10s);
  auto const accepted = proxy.accepted_since_armed();
  std::vector<long> at_ms;
  for (auto const t : accepted) at_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - armed).count());
  std::string shown;
  for (auto const ms : at_ms) shown += std::to_string(ms) + " ";
  RecordProperty("reconnections_in_10s", std::to_string(accepted.size()));
  RecordProperty("reconnected_at_ms", shown);
  // Waits of 0.1, 0.2, 0.4, 0.8, 1.6, 2, 2 s after connections of 0.3 s: about eight in 10 s.
  ASSERT_GE(accepted.size(), 4u) << shown << log.joined();
  EXPECT_LE(accepted.size(), 10u) << shown;
  EXPECT_GE(at_ms.back() - at_ms[at_ms.size() - 2], 2000) << "the waits reached their cap: " << shown;

  // Every reconnection that got through its handshake kicked the others; each kick follows its
  // Connected event within moments, while the next reconnection is seconds away.
  std::size_t connected = 0, kicked = 0;
  EXPECT_TRUE(wait_until(5s, [&] {
    connected = count_lines(log, "[NATS] Event::Connected，触发 on_nats_connected");
    kicked = count_lines(log, "[SSO][KICK] ✅ 广播 force_logout 成功");
    return kicked == connected + 1;
  })) << "the session's own kick and one per reconnection: " << kicked << " kicks, " << connected << " reconnections";
  auto const reconnections = proxy.accepted_since_armed().size();
  EXPECT_GE(connected + 1, reconnections) << log.joined();
  EXPECT_LE(connected, reconnections);
  run(link->ensure_session_stopped());
  std::size_t received = 0;
  while (peer_->next_message(kicks, 1s)) ++received;
  RecordProperty("kicks_received", std::to_string(received));
  EXPECT_GE(received, connected / 2) << "kicks published before the drop reach the server";
  EXPECT_LE(received, connected + 1);
}

}  // namespace
}  // namespace norvel::cloud::test
