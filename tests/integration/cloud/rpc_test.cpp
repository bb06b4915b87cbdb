// The platform's requests on the user's RPC subject, answered over wss:// by a running session.
#include "fixture.hpp"

#include "builtin_tools/builtin_tool.hpp"
#include "builtin_tools/dispatch.hpp"
#include "nats_client/call_ending.hpp"
#include "runtime/clock.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>

namespace norvel::cloud::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A built-in whose body throws, as a tool with a fault would.
class ThrowingTool final : public tools::BuiltinTool {
 public:
  std::string_view name() const override { return "explodes"; }
  std::string_view description() const override { return "throws"; }
  nlohmann::json input_schema() const override { return nlohmann::json::object(); }
  // The text thrown here comes back to the caller after "Panic: ", so the answer to the request
  // shows which fault was caught.
  tools::ToolOutcome execute(nlohmann::json) const override { throw std::runtime_error("索引越界"); }
};

// "explodes" goes through the real dispatch; any other name makes the router itself throw.
boost::asio::awaitable<Result<json>> faulty_router(std::string name, json arguments) {
  // This is a coroutine, so the exception does not leave the call itself: it surfaces where the
  // router's awaitable is awaited.
  if (name != "explodes") throw std::logic_error("router fault");
  ThrowingTool const tool;
  co_return tools::dispatch_tool(tool, std::move(arguments));
}

// Tests that need only terminals and skills go through start(); those that replace the tool
// router, or want these neighbours absent, build their own link, because the options are moved
// into make_link and must be complete by then.
class RpcTest : public CloudTest {
 protected:
  // Kills: flow session f1 runs h1 and h2; h3 runs on its own.
  struct FakeTerminals {
    // Guards the two members below; both kill callbacks take it before touching them.
    std::mutex mutex;
    std::set<std::string> alive{"h1", "h2", "h3"};
    std::vector<std::string> calls;
  };

  // Returns a link whose session is running and whose subscription the server already holds, so a
  // request sent right afterwards has a listener. Failures throw because gtest's ASSERT macros
  // only work in functions returning void.
  std::shared_ptr<CloudLink> start(std::string secret) {
    auto o = options("norvel-cloud-rpc", *server_);
    // The callbacks capture this shared pointer and not the fixture, so the state lives as long as
    // any callback that may still use it.
    auto t = terminals_;
    o.neighbours.killer.kill_by_flow_sessions =
        [t](std::vector<std::string> flows) -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> killed;
      // Held to the end of the body, which is fine in a coroutine only because nothing is awaited
      // in between. An added co_await would keep the mutex locked across a suspension, perhaps to
      // be released on another thread.
      std::lock_guard lock(t->mutex);
      t->calls.push_back("flows:" + std::to_string(flows.size()));
      // Only f1 is known. An id is reported only if this call removed it, so asking for f1 twice
      // yields h1 and h2 first and nothing the second time.
      if (std::find(flows.begin(), flows.end(), "f1") != flows.end())
        for (auto id : {"h1", "h2"})
          if (t->alive.erase(id)) killed.push_back(id);
      co_return killed;
    };
    o.neighbours.killer.kill_session = [t](std::string id) -> boost::asio::awaitable<bool> {
      std::lock_guard lock(t->mutex);
      t->calls.push_back("kill:" + id);
      // erase returns the number removed: 1 for a live terminal, 0 for an unknown one or one
      // already killed.
      co_return t->alive.erase(id) > 0;
    };
    auto skill = skill_file_;
    // The second skill points at a file that does not exist, to show that the listing keeps such
    // an entry.
    o.neighbours.scan_local_skills = [skill] {
      return std::vector<common::SkillItem>{{"web", "搜索", skill.string()}, {"gone", "d", "/nonexistent/SKILL.md"}};
    };
    auto link = make_link(std::move(o));
    // Copied before the secret is moved into sign_in, since the wait for the subscription below
    // still needs it.
    auto const subject_secret = secret;
    sign_in(link, std::move(secret));
    if (!wait_running(link)) throw std::runtime_error("the session did not start");
    // A running session is not enough: until the server has the subscription, a request on the
    // subject would find nobody to take it.
    if (!wait_subscribed("norvel-cloud-rpc", "user." + subject_secret + ".*"))
      throw std::runtime_error("the session's subscription did not reach the server");
    return link;
  }
  void SetUp() override {
    skill_file_ = dir_->path() / "SKILL.md";
    // Exactly three bytes with no newline; the digest expected in KillsAndSkillListing is the
    // SHA-256 of "abc". The temporary stream closes at the end of the statement, so the content is
    // on disk before a test reads it.
    std::ofstream(skill_file_, std::ios::binary) << "abc";
  }

  std::shared_ptr<FakeTerminals> terminals_ = std::make_shared<FakeTerminals>();
  std::filesystem::path skill_file_;
};

TEST_F(RpcTest, FixedAndRetiredMethods) {
  auto link = start("R1");
  LogCapture log;
  EXPECT_EQ(request("user.R1.ping")["data"], R"({"success":true,"pong":true})");
  // "Ping" is in the list because method names are case-sensitive: only the lower-case form is
  // answered with a pong.
  for (auto method : {"Ping", "sync_instances", "start_mcp"}) {
    auto const reply = request(std::string("user.R1.") + method)["data"].get<std::string>();
    EXPECT_THAT(reply, StartsWith(fmt::format(R"({{"error":"Method '{}' is no longer handled via NATS. )", method)));
    EXPECT_THAT(reply, ::testing::EndsWith(R"(","success":false})"));
    EXPECT_TRUE(log.contains(fmt::format("[NATS] 收到已废弃的管理方法: {}", method)));
  }
  // A request without a reply subject is still taken, and the loop goes on.
  peer_->call({{"op", "pub"}, {"subject", "user.R1.ping"}});
  EXPECT_EQ(request("user.R1.ping")["data"], R"({"success":true,"pong":true})");
  // The number counts every message since the session began: one ping, three retired methods, then
  // the publish without a reply as the fifth. A request added earlier in this test shifts it.
  EXPECT_TRUE(log.contains(R"([NATS_DIAG] RPC消息 #5: subject=user.***.ping, reply=None, payload_len=0)")) << log.joined();
}

TEST_F(RpcTest, ToolCallsReachTheRouter) {
  auto link = start("R2");
  auto const file = dir_->path() / "notes.txt";
  std::ofstream(file, std::ios::binary) << "line one\n";
  LogCapture log;
  json const call = {{"tool_name", "read_file"}, {"arguments", {{"path", file.string()}}}};
  auto const builtin = request("user.R2.call_tool", call.dump())["data"].get<std::string>();
  EXPECT_THAT(builtin, StartsWith(R"({"content":[)"));
  auto const answer = json::parse(builtin);
  EXPECT_EQ(answer["isError"], false);
  EXPECT_THAT(answer["content"][0]["text"].get<std::string>(), HasSubstr("line one"));
  EXPECT_TRUE(log.contains("[CMD_TRACE] ▶ NATS收到call_tool: tool=read_file, 解析耗时=")) << log.joined();
  EXPECT_TRUE(log.contains("[CMD_TRACE] ◀ NATS call_tool完成: tool=read_file, 总耗时="));

  json const unknown = {{"tool_name", "no_such_tool"}, {"arguments", json::object()}};
  EXPECT_EQ(request("user.R2.call_tool", unknown.dump())["data"],
            R"({"error":"No running MCP instances available","success":false})");
  // A payload that is not JSON is still answered, with the same error as an unknown tool, so the
  // caller is not left waiting.
  EXPECT_EQ(request("user.R2.call_tool", "not json")["data"],
            R"({"error":"No running MCP instances available","success":false})");
}

TEST_F(RpcTest, AToolThatThrowsIsAnsweredAsAPanic) {
  auto o = options("norvel-cloud-panic", *server_);
  o.neighbours.call_tool = faulty_router;
  auto link = make_link(std::move(o));
  sign_in(link, "R5");
  ASSERT_TRUE(wait_running(link));
  ASSERT_TRUE(wait_subscribed("norvel-cloud-panic", "user.R5.*"));
  json const call = {{"tool_name", "explodes"}, {"arguments", json::object()}};
  EXPECT_EQ(request("user.R5.call_tool", call.dump())["data"], R"({"error":"Panic: 索引越界","success":false})");
  json const other = {{"tool_name", "anything"}, {"arguments", json::object()}};
  EXPECT_EQ(request("user.R5.call_tool", other.dump())["data"], R"({"error":"Panic: router fault","success":false})");
  // The loop goes on serving after both.
  EXPECT_EQ(request("user.R5.ping")["data"], R"({"success":true,"pong":true})");
}

// The end is process-wide and one-way: ctest runs each case in a process of its own.
TEST_F(RpcTest, ACallRunningWhenTheEndIsAskedForIsAnsweredThatTheProgramIsEnding) {
  auto reached = std::make_shared<std::promise<void>>();
  auto o = options("norvel-cloud-ending", *server_);
  o.neighbours.call_tool = [reached](std::string, json) -> boost::asio::awaitable<Result<json>> {
    // A promise can be set only once, so this body must run a single time; a second entry would
    // throw before reaching the sleep.
    reached->set_value();
    // A tool body that would run far longer than the end may take.
    co_await runtime::system_clock().sleep_for(std::chrono::seconds(60));
    co_return json("too late");
  };
  auto link = make_link(std::move(o));
  sign_in(link, "R6");
  ASSERT_TRUE(wait_running(link));
  ASSERT_TRUE(wait_subscribed("norvel-cloud-ending", "user.R6.*"));
  json const call = {{"tool_name", "ht_execute_command"}, {"arguments", json::object()}};
  // request blocks until the reply arrives, so it runs on another thread while this one asks for
  // the end.
  auto answer = std::async(std::launch::async, [&] { return request("user.R6.call_tool", call.dump()); });
  // Without this wait the end could come before the call starts, and only the refusal of new calls
  // would be tested.
  ASSERT_EQ(reached->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto const asked = std::chrono::steady_clock::now();
  end_tool_calls();
  EXPECT_EQ(answer.get()["data"], R"({"error":"程序正在退出","success":false})");
  // Two seconds against a tool that sleeps for sixty: the answer has to come from the end itself
  // and not from the tool finishing.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  // A call that comes after the end is answered the same way without reaching the tools.
  EXPECT_EQ(request("user.R6.call_tool", call.dump())["data"], R"({"error":"程序正在退出","success":false})");
}

// A flood of tool calls whose bodies never end: only so many run, so many more wait, the rest
// are dropped with one warning, and the loop goes on answering pings meanwhile.
TEST_F(RpcTest, AFloodOfToolCallsIsBoundedAndPingsAreStillAnswered) {
  // running counts the calls inside the tool now, most is the highest that count has been, reached
  // counts every entry, and released lets all bodies finish.
  struct Held {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> reached{0};
    std::atomic<bool> released{false};
  };
  auto held = std::make_shared<Held>();
  auto o = options("norvel-cloud-flood", *server_);
  // With 4 running and 8 waiting, 12 of the 40 calls are kept and 28 dropped.
  o.timing.calls.max_running = 4;
  o.timing.calls.max_waiting = 8;
  o.neighbours.call_tool = [held](std::string name, json) -> boost::asio::awaitable<Result<json>> {
    ++held->reached;
    auto const now = ++held->running;
    // Raises most to now without losing a concurrent update. A failed exchange reloads most, and
    // the loop ends once the stored value is at least now: with most at 2 and now at 3 it stores
    // 3, but if another call has stored 4 meanwhile it stops.
    for (auto most = held->most.load(); now > most && !held->most.compare_exchange_weak(most, now);) {
    }
    while (!held->released) co_await runtime::system_clock().sleep_for(std::chrono::milliseconds(5));
    --held->running;
    co_return json(name);
  };
  auto link = make_link(std::move(o));
  sign_in(link, "R9");
  ASSERT_TRUE(wait_running(link));
  ASSERT_TRUE(wait_subscribed("norvel-cloud-flood", "user.R9.*"));
  LogCapture log;
  // Subscribed before the flood, since replies published earlier would not be delivered.
  auto const replies = peer_->subscribe("flood.replies.*");
  json const call = {{"tool_name", "slow"}, {"arguments", json::object()}};
  ASSERT_TRUE(peer_->call({{"op", "pub"}, {"subject", "user.R9.call_tool"}, {"data", call.dump()},
                           {"reply", "flood.replies"}, {"count", 40}})["ok"]);
  // The ping comes after every call of the flood, so once it is answered each has been taken.
  EXPECT_EQ(request("user.R9.ping")["data"], R"({"success":true,"pong":true})");
  ASSERT_TRUE(wait_until(10s, [&] { return held->reached.load() == 4; }));
  // The 28 dropped calls share a single line.
  EXPECT_EQ(count_lines(log, "[NATS] too many tool calls waiting"), 1u) << log.joined();

  held->released = true;
  int answered = 0;
  // 12 is the 4 running plus the 8 waiting; these are the calls that get an answer from the tool.
  while (answered < 12) {
    auto const reply = peer_->next_message(replies, 10s);
    ASSERT_TRUE(reply) << "answered " << answered;
    EXPECT_EQ((*reply)["data"], R"("slow")");
    ++answered;
  }
  // Equality checks both sides: the limit was reached and never exceeded, even while the waiting
  // calls moved up.
  EXPECT_EQ(held->most.load(), 4);
  // Once the flood has passed, calls are served again; the dropped ones never reached a tool.
  EXPECT_EQ(request("user.R9.call_tool", call.dump())["data"], R"("slow")");
  // The 12 kept calls plus the one just made. released stays true, so that last call returns at
  // once.
  EXPECT_EQ(held->reached.load(), 13);
}

TEST_F(RpcTest, KillsAndSkillListing) {
  auto link = start("R3");
  LogCapture log;
  // f1 ends h1 and h2, and the 7 is skipped because it is not a string. Of the explicit ids, h2 is
  // already gone, h3 counts once although listed twice, and "nope" matches nothing, which leaves
  // h1, h2 and h3.
  auto const killed =
      request("user.R3.kill_session_commands", R"({"session_ids":["f1",7],"ht_ids":["h2","h3","h3","nope"]})");
  EXPECT_EQ(killed["data"], R"({"killed":["h1","h2","h3"]})");
  EXPECT_TRUE(log.contains(R"([NATS] kill_session_commands: sessions=["f1"] ht_ids显式指定后合计 killed=["h1", "h2", "h3"])"))
      << log.joined();
  // Missing lists count as empty, so the answer is an empty result and not an error.
  EXPECT_EQ(request("user.R3.kill_session_commands", "{}")["data"], R"({"killed":[]})");

  auto const skills = request("user.R3.list_local_skills")["data"].get<std::string>();
  // Compared as whole text, so key order matters too. The skill whose file cannot be read stays in
  // the list with an empty hash.
  EXPECT_EQ(skills, fmt::format(R"({{"skills":[{{"description":"搜索","hash":"{}","name":"web","path":"{}"}},)"
                                R"({{"description":"d","hash":"","name":"gone","path":"/nonexistent/SKILL.md"}}]}})",
                                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", skill_file_.string()));
}

TEST_F(RpcTest, NeighboursNotWiredAnswerNotImplemented) {
  // start() is not used here because it would wire the very neighbours this test needs to be
  // absent.
  auto link = make_link("norvel-cloud-bare");
  sign_in(link, "R4");
  ASSERT_TRUE(wait_running(link));
  ASSERT_TRUE(wait_subscribed("norvel-cloud-bare", "user.R4.*"));
  EXPECT_THAT(request("user.R4.kill_session_commands", "{}")["data"].get<std::string>(),
              StartsWith(R"({"error":"kill_session_commands is not implemented yet)"));
  EXPECT_THAT(request("user.R4.list_local_skills")["data"].get<std::string>(),
              StartsWith(R"({"error":"list_local_skills is not implemented yet)"));
}

}  // namespace
}  // namespace norvel::cloud::test
