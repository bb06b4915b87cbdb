// A session against a real server: its subscriptions, presence entry and instance snapshot, and
// how starts and stops follow one another.
#include "fixture.hpp"

#include "builtin_tools/registry.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <future>

namespace norvel::cloud::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A value that is not an object, such as null, gives an empty list instead of a throw, so a caller
// polling for a connection simply sees no subscriptions. Order is the server's, which is why the
// caller compares without regard to order.
std::vector<std::string> subscriptions_of(json const& conn) {
  std::vector<std::string> out;
  if (conn.is_object())
    for (auto const& s : conn.value("subscriptions_list", json::array())) {
      // The client's own reply inbox is not one of the session's subjects.
      if (s.get<std::string>().rfind("_INBOX.", 0) != 0) out.push_back(s.get<std::string>());
    }
  return out;
}

// Feeds the snapshot one server that works and one that reports running but cannot list its tools.
// The store and the statuses disagree on purpose: __builtin__ has a status but no store entry, so
// it must reach the snapshot by way of its status or of the session itself.
McpInstanceSource two_servers() {
  McpInstanceSource s;
  s.load_mcp_store = [] {
    common::McpStore store;
    store.mcps["time"].launch = {"uvx", {"mcp-server-time"}, {}};
    store.mcps["time"].market_hash = "mh-1";
    store.mcps["broken"].launch = {"npx", {"-y", "@acme/broken"}, {}};
    return store;
  };
  s.get_mcp_statuses = []() -> boost::asio::awaitable<std::map<std::string, std::string>> {
    co_return std::map<std::string, std::string>{{"__builtin__", "running"}, {"time", "running"}, {"broken", "running"}};
  };
  // Every name but time fails, __builtin__ included, so the full built-in tool count expected in
  // the snapshot cannot have come from this callback.
  s.list_tools = [](std::string name) -> boost::asio::awaitable<Result<std::vector<ToolDefinition>>> {
    if (name != "time") co_return fail(std::string("server gone"));
    co_return std::vector<ToolDefinition>{{"now", std::string("现在几点"), json{{"type", "object"}}}};
  };
  return s;
}

TEST_F(CloudTest, SessionSubscribesRenewsPresenceAndPublishesItsSnapshot) {
  // Both subscriptions come before the sign-in because core NATS keeps nothing for late
  // subscribers: the kick and the snapshot sent on connecting would otherwise be lost.
  auto const kicks = peer_->subscribe("user.S1.force_logout");
  auto const snapshots = peer_->subscribe("user.S1.sync_instances");
  auto o = options("norvel-cloud-a", *server_);
  o.neighbours.mcp = two_servers();
  o.neighbours.scan_local_skills = [] {
    // The newline, the quotes and the non-ASCII text make the snapshot's escaping matter, both for
    // the canonical form and for the parsed skill below.
    return std::vector<common::SkillItem>{{"web", "网页搜索\n\"quoted\"", "/opt/skills/web/SKILL.md"}};
  };
  auto link = make_link(std::move(o));
  LogCapture log;
  sign_in(link, "S1");
  ASSERT_TRUE(wait_running(link)) << log.joined();

  // Each subject is awaited separately before the exact comparison, which would fail if it read
  // the connection while only one of the two had reached the server.
  ASSERT_TRUE(wait_subscribed("norvel-cloud-a", "user.S1.*"));
  ASSERT_TRUE(wait_subscribed("norvel-cloud-a", "user.S1.force_logout"));
  EXPECT_THAT(subscriptions_of(connection("norvel-cloud-a")), UnorderedElementsAre("user.S1.*", "user.S1.force_logout"));

  // The on-connect steps: one empty kick, then the snapshot.
  auto kick = peer_->next_message(kicks, 10s);
  ASSERT_TRUE(kick) << log.joined();
  EXPECT_EQ((*kick)["data"], "");
  auto snapshot = peer_->next_message(snapshots, 10s);
  ASSERT_TRUE(snapshot) << log.joined();
  auto const text = (*snapshot)["data"].get<std::string>();
  // Compares text with text, since parsing would hide spaces and member order: {"b":1,"a":2} and
  // {"a":2,"b":1} parse to equal values.
  EXPECT_EQ(text, python_canonical(text)) << "compact JSON with every object's members sorted";
  auto const payload = json::parse(text);
  EXPECT_EQ(payload["user_id"], "u1");
  EXPECT_EQ(payload["skills"], json::parse(R"([{"description":"网页搜索\n\"quoted\"","name":"web","path":"/opt/skills/web/SKILL.md"}])"));
  auto const& instances = payload["instances"];
  // Asserted rather than expected because the elements are indexed next. They come as __builtin__,
  // broken, time, which is also byte order, as '_' sorts below 'b'.
  ASSERT_EQ(instances.size(), 3u);
  EXPECT_EQ(instances[0]["name"], "__builtin__");
  EXPECT_EQ(instances[0]["tools"].size(), tools::builtin_registry().size());
  // The failed tool listing leaves an empty array and the status untouched. The package is the
  // argument after -y, and a store entry with no market_hash has no such member, not a null one.
  EXPECT_EQ(instances[1], json::parse(R"({"launch_type":"npx","name":"broken","npx_package":"@acme/broken","status":"running","tools":[]})"));
  // A uvx server's package is also carried in npx_package; only launch_type tells the two kinds
  // apart.
  EXPECT_EQ(instances[2], json::parse(R"({"launch_type":"uvx","market_hash":"mh-1","name":"time","npx_package":"mcp-server-time",)"
                                      R"("status":"running","tools":[{"description":"现在几点","input_schema":{"type":"object"},"name":"now"}]})"));
  // The one extra tool is now from time; broken adds none. With 20 built-in tools the line would
  // end in total_tools=21.
  EXPECT_TRUE(log.contains(fmt::format("[NATS] sync_instances published: instances=3, skills=1, total_tools={}",
                                       tools::builtin_registry().size() + 1)))
      << log.joined();

  // The presence entry is put at once and renewed every interval.
  auto read_presence = [] { return peer_->call({{"op", "kv_get"}, {"bucket", "user_presence"}, {"key", "u1"}}); };
  // Declared outside the condition so that the very reply that ended the wait is the one examined
  // below, not a later read that a renewal may have changed.
  json first;
  ASSERT_TRUE(wait_until(5s, [&] { return !(first = read_presence())["value"].is_null(); }));
  auto const record = json::parse(first["value"].get<std::string>());
  // Checked on the raw string, because user_id standing before timestamp is lost once the record
  // is parsed. This record is not in sorted form, unlike the snapshot.
  EXPECT_EQ(first["value"].get<std::string>().rfind(R"({"user_id":"u1","timestamp":)", 0), 0u);
  auto const now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(record["timestamp"].get<double>(), static_cast<double>(now), 5);
  auto const revision = first["revision"].get<std::uint64_t>();
  // If the first read gave revision 7, the wait ends at 9 or above, so the initial put alone
  // cannot satisfy it.
  EXPECT_TRUE(wait_until(5s, [&] { return read_presence()["revision"].get<std::uint64_t>() >= revision + 2; }));

  // Once nobody is signed in the next tick ends the heartbeat.
  run(common::clear_user_record());
  EXPECT_TRUE(wait_log(log, "[NATS] 用户未登录, 停止心跳"));
  EXPECT_TRUE(wait_log(log, "[NATS] 心跳循环退出"));
  // The first connection's event did not run the on-connect steps a second time.
  EXPECT_EQ(count_lines(log, "[SSO][KICK] ✅ 广播 force_logout 成功: subject=user.***.force_logout"), 1u);
  // A zero timeout takes only what has already arrived; the presence waits above gave a second
  // kick time to do so.
  EXPECT_FALSE(peer_->next_message(kicks, 0ms));
  EXPECT_FALSE(log.contains("S1")) << "the secret never reaches the log";
}

TEST_F(CloudTest, StartsAndStopsFollowOneAnother) {
  auto const snapshots = peer_->subscribe("user.S2.sync_instances");
  auto link = make_link();
  LogCapture log;
  sign_in(link, "S2");
  ASSERT_TRUE(wait_running(link));
  ASSERT_TRUE(peer_->next_message(snapshots, 10s));
  // The server gives each connection its own cid, so an equal value after the second sign-in shows
  // that the client did not reconnect.
  auto const cid = connection("norvel-cloud-a").value("cid", 0);
  auto const starts = link->rpc_start_count();

  // The same secret again: only the snapshot is published again, on the same connection.
  sign_in(link, "S2");
  ASSERT_TRUE(peer_->next_message(snapshots, 10s)) << log.joined();
  EXPECT_TRUE(log.contains("[NATS] 会话已运行且 secret 相同，仅触发 sync_instances"));
  EXPECT_EQ(link->rpc_start_count(), starts);
  EXPECT_EQ(connection("norvel-cloud-a").value("cid", 0), cid);

  // A new secret: the old session stops before the new one connects, and the new subjects serve.
  LogCapture switched;
  // The capture opened just before holds only the switch from S2 to S3. Waiting for the
  // registration line ensures that the copy of the lines taken next covers the whole sequence.
  sign_in(link, "S3");
  ASSERT_TRUE(wait_log(switched, "[NATS_DIAG] ensure.registered_global"));
  auto const lines = switched.lines();
  // Gives the first line starting with the prefix, or -1 if there is none, which the order check
  // below relies on.
  auto index_of = [&](std::string const& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
    return -1L;
  };
  std::vector<long> const order = {index_of("[NATS] ensure_heartbeat_running 进入 (持锁)"), index_of("[NATS] 停止旧 manager"),
                                   index_of("[NATS] 心跳任务已终止"), index_of("[NATS] RPC 订阅任务已终止"),
                                   index_of("[NATS] force_logout 订阅任务已终止"), index_of("[NATS] 启动新 manager"),
                                   index_of("[NATS] 开始连接 NATS")};
  // A missing line fails in either place: {0,3,-1,5} is not sorted, while {-1,2,5} is sorted but
  // has a negative front.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.front() >= 0) << switched.joined();
  ASSERT_TRUE(wait_subscribed("norvel-cloud-a", "user.S3.*"));
  EXPECT_EQ(request("user.S3.ping")["data"], R"({"success":true,"pong":true})");
  EXPECT_TRUE(wait_until(5s, [] { return request("user.S2.ping")["ok"] == false; })) << "the old subjects are gone";

  // clear_current_user answers only once the session is stopped.
  LogCapture cleared;
  // The checks after this use no waiting helper: the state and the client must already be gone
  // when the call returns.
  EXPECT_TRUE(run(clear_current_user(link)).is_null());
  EXPECT_FALSE(run(link->session_state()));
  EXPECT_FALSE(link->active_nats_client());
  EXPECT_TRUE(cleared.contains("[NATS] ensure_session_stopped: 会话已停止")) << cleared.joined();
}

// The S6 session is connected before the cases run, so a skipped snapshot is down to the user
// record and not to a missing connection.
TEST_F(CloudTest, SnapshotNeedsAUserWithAUsableSecret) {
  auto const snapshots = peer_->subscribe("user.S6.sync_instances");
  auto link = make_link();
  sign_in(link, "S6");
  ASSERT_TRUE(wait_running(link));
  ASSERT_TRUE(peer_->next_message(snapshots, 10s));
  struct Case {
    std::optional<common::UserInfo> user;
    std::string warning;
  };
  std::vector<Case> const cases = {
      {std::nullopt, "[NATS] User not logged in, skipping sync_instances"},
      {common::UserInfo{"u-none", {}, {}, {}, std::nullopt}, "[NATS] nats_secret not available, skipping sync_instances"},
      {common::UserInfo{"u-empty", {}, {}, {}, std::string("")}, "[NATS] nats_secret not available, skipping sync_instances"},
      // A secret with a dot would name another user's subject.
      {common::UserInfo{"u-dot", {}, {}, {}, std::string("S6.x")},
       "[NATS] nats_secret is not a valid subject token, skipping sync_instances"},
  };
  for (auto const& c : cases) {
    if (c.user)
      run(common::set_user_record(*c.user));
    else
      run(common::clear_user_record());
    LogCapture log;
    run(link->sync_instances());
    // The heartbeat runs on its own and may log its own stop while the capture is open.
    std::vector<std::string> sync_lines;
    for (auto const& line : log.lines())
      if (line.find("sync_instances") != std::string::npos) sync_lines.push_back(line);
    // Equality with a one-element list also rules out the published line, which contains
    // sync_instances too and would pass the filter.
    EXPECT_EQ(sync_lines, std::vector<std::string>{c.warning});
  }
  // Nothing was published meanwhile: messages keep their order, so the next snapshot is the one
  // asked for now.
  run(common::set_user_record({"u-final", {}, {}, {}, std::string("S6")}));
  run(link->sync_instances());
  auto const next = peer_->next_message(snapshots, 10s);
  ASSERT_TRUE(next);
  EXPECT_EQ(json::parse((*next)["data"].get<std::string>())["user_id"], "u-final");
}

// Holds a start at its connect, with the session lock held, until the test releases it.
struct HeldConnect {
  // A promise can be set only once, so one HeldConnect serves a single read of the URL; a second
  // read would throw from set_value.
  std::promise<void> entered;
  std::promise<void> release;
  // Must stay below release, since members are initialised in declaration order and this one takes
  // its future from it.
  std::shared_future<void> released = release.get_future().share();

  std::function<std::string()> server_url(std::string url) {
    // The callback captures this, so the HeldConnect has to outlive the link; the tests declare it
    // first for that reason of lifetime.
    return [this, url = std::move(url)] {
      entered.set_value();
      // Blocks the calling thread itself, not just a coroutine, so a test must set release before
      // it waits for the start to end.
      released.wait();
      return url;
    };
  }
};

TEST_F(CloudTest, AStopDuringAStartWaitsAndStopsWhatTheStartBuilt) {
  HeldConnect held;
  auto o = options("norvel-cloud-a", *server_);
  o.server_url = held.server_url(server_->ws_url());
  auto link = make_link(std::move(o));
  run(common::set_user_record({"u1", {}, {}, {}, std::string("S4")}));
  LogCapture log;
  auto start = runtime::spawn(rt_, "start", link->ensure_heartbeat_running("S4"));
  // Without this wait the stop could run first, find nothing to stop, and leave the session that
  // the start builds afterwards.
  held.entered.get_future().wait();
  auto stop = runtime::spawn(rt_, "stop", link->ensure_session_stopped());
  // Released only after the stop has been spawned, and before either task is waited for, as the
  // start cannot finish while it is held.
  held.release.set_value();
  ASSERT_TRUE(start.wait());
  ASSERT_TRUE(stop.wait());
  auto const lines = log.lines();
  auto const registered = std::find_if(lines.begin(), lines.end(), [](auto const& l) {
    return l.rfind("[NATS_DIAG] ensure.registered_global", 0) == 0;
  });
  auto const stopped = std::find(lines.begin(), lines.end(), "[NATS] ensure_session_stopped: 会话已停止");
  // Both iterators are checked against end first, because a missing registration line would
  // otherwise be compared as a position. Registration before the stop shows that the start was
  // completed and then undone, not skipped.
  EXPECT_TRUE(registered != lines.end() && stopped != lines.end() && registered < stopped) << log.joined();
  EXPECT_FALSE(run(link->session_state()));
  EXPECT_FALSE(link->active_nats_client());
}

TEST_F(CloudTest, AStartThatFindsNobodySignedInRegistersNothing) {
  HeldConnect held;
  auto o = options("norvel-cloud-a", *server_);
  o.server_url = held.server_url(server_->ws_url());
  auto link = make_link(std::move(o));
  // The record is present when the start is asked for, so it is the later clearing, made while the
  // connect is held, that the start must notice.
  run(common::set_user_record({"u1", {}, {}, {}, std::string("S5")}));
  LogCapture log;
  auto start = runtime::spawn(rt_, "start", link->ensure_heartbeat_running("S5"));
  held.entered.get_future().wait();
  // Signed out after the start was asked for but before it subscribes.
  run(common::clear_user_record());
  held.release.set_value();
  ASSERT_TRUE(start.wait());
  // The start task still completes; the refusal shows in the log and in the empty session state,
  // and no heartbeat loop begins.
  EXPECT_TRUE(log.contains("[NATS] RPC 订阅启动失败: User not logged in")) << log.joined();
  EXPECT_FALSE(run(link->session_state()));
  EXPECT_FALSE(log.contains("[NATS_DIAG] heartbeat.loop_started"));
}

}  // namespace
}  // namespace norvel::cloud::test
