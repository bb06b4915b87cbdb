// Single sign-on between two clients of one user, and the on-connect steps after a reconnection.
#include "fixture.hpp"

#include <gmock/gmock.h>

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

}  // namespace
}  // namespace norvel::cloud::test
