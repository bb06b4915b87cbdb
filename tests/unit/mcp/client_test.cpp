// The JSON-RPC client against the fake server: wire lines, reply matching, time limits, crashes.
#include "mcp/client.hpp"
#include "mcp/launch.hpp"
#include "support/log_capture.hpp"
#include "unit/mcp/mcp_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>

#include <sys/resource.h>

namespace norvel::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ClientTest : public McpTest {
 protected:
  struct Connection {
    std::unique_ptr<platform::ChildProcess> child;
    mcp::ClientHandle client;
  };

  Connection connect(std::vector<std::string> options, std::chrono::milliseconds limit = std::chrono::seconds(20),
                     std::function<void()> on_unusable = {}, std::size_t max_line = std::size_t{16} << 20,
                     std::size_t max_values = mcp::ClientOptions{}.max_values) {
    std::filesystem::create_directories(temp_.path() / "cwd");
    mcp::LaunchPlan plan{"python3", {fixture_script()}, {}, temp_.path() / "cwd"};
    for (auto& o : options) plan.args.push_back(std::move(o));
    auto child = mcp::spawn_planned(plan, rt_.executor());
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    if (!child) return {};
    auto in = (*child)->take_stdin();
    auto out = (*child)->take_stdout();
    auto client = mcp::mcp_client_spawn(rt_, std::move(in), std::move(out), "fake",
                                        mcp::ClientOptions{nullptr, limit, std::move(on_unusable), max_line, max_values});
    return {std::move(*child), std::move(client)};
  }

  template <class T>
  T on(mcp::ClientHandle const& c,
       std::function<boost::asio::awaitable<T>(mcp::McpClient&)> op) {
    return run([](mcp::ClientHandle c, std::function<boost::asio::awaitable<T>(mcp::McpClient&)> op)
                   -> boost::asio::awaitable<T> { co_return co_await op(*c->client); }(c, std::move(op)));
  }

  std::filesystem::path record() const { return temp_.path() / "received.jsonl"; }
};

TEST_F(ClientTest, HandshakeAndCallLinesCarryIdsFromOneAndSortedParams) {
  auto c = connect({"--record=" + record().string()});
  using R = Result<json>;
  auto init = on<R>(c.client, [](mcp::McpClient& m) { return m.initialize(); });
  ASSERT_TRUE(init) << init.error().message;
  EXPECT_EQ((*init)["serverInfo"]["name"], "fake");
  auto note = on<Result<void>>(c.client, [](mcp::McpClient& m) { return m.notify("notifications/initialized", std::nullopt); });
  ASSERT_TRUE(note);
  auto tools = on<Result<std::vector<common::McpToolDefinition>>>(c.client, [](mcp::McpClient& m) { return m.list_tools(); });
  ASSERT_TRUE(tools) << tools.error().message;
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "echo");
  EXPECT_EQ((*tools)[0].description, "the echo tool");
  auto call = on<R>(c.client, [](mcp::McpClient& m) { return m.call_tool("echo", json{{"b", 1}, {"a", "x"}}); });
  ASSERT_TRUE(call) << call.error().message;
  EXPECT_EQ((*call)["content"][0]["text"], R"({"a": "x", "b": 1})");

  EXPECT_EQ(file_lines(record()),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"norvel-desktop","version":"1.0.0"},"protocolVersion":"2024-11-05"}})",
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"a":"x","b":1},"name":"echo"}})"}));
}

TEST_F(ClientTest, NotificationsServerRequestsAndUnreadableLinesNeverAnswerARequest) {
  auto c = connect({"--chatter", "--banner"});
  auto call = on<Result<json>>(c.client, [](mcp::McpClient& m) { return m.call_tool("echo", json{{"k", 2}}); });
  ASSERT_TRUE(call) << call.error().message;
  EXPECT_EQ((*call)["content"][0]["text"], R"({"k": 2})");
  // The second request gets its own answer, not a leftover of the first.
  auto again = on<Result<json>>(c.client, [](mcp::McpClient& m) { return m.call_tool("echo", json{{"k", 3}}); });
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["content"][0]["text"], R"({"k": 3})");
}

TEST_F(ClientTest, ServerErrorsTimeoutsAndCrashes) {
  {
    auto c = connect({"--error-on=initialize"});
    auto init = on<Result<json>>(c.client, [](mcp::McpClient& m) { return m.initialize(); });
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().message, "no such method: initialize");
  }
  {
    // The limit is long enough for a loaded machine to answer the request after the time-out, and
    // the clock starts only once the interpreter is up, so the time-out is the server's silence.
    auto const limit = std::chrono::seconds(2);
    auto const ready = temp_.path() / "hang.ready";
    auto c = connect({"--hang-on=tools/list", "--ready=" + ready.string()}, limit);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(30)));
    auto started = std::chrono::steady_clock::now();
    auto listed = on<Result<std::vector<common::McpToolDefinition>>>(c.client, [](mcp::McpClient& m) { return m.list_tools(); });
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, "Request timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
    // The client stays usable after a time-out.
    EXPECT_TRUE(on<Result<json>>(c.client, [](mcp::McpClient& m) { return m.initialize(); }));
  }
  {
    // A crash fails the waiting request at once instead of after the whole limit (the two bounds
    // lie far apart, so that a crowded machine's slow Python cannot blur them).
    auto c = connect({"--crash-on=tools/list"}, std::chrono::seconds(120));
    auto started = std::chrono::steady_clock::now();
    auto listed = on<Result<std::vector<common::McpToolDefinition>>>(c.client, [](mcp::McpClient& m) { return m.list_tools(); });
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, "Response channel closed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    ASSERT_TRUE(wait_until([&] { auto e = c.child->has_exited(); return e && *e; }));
    // With the process gone, the next request fails on its write.
    auto next = on<Result<json>>(c.client, [](mcp::McpClient& m) { return m.initialize(); });
    ASSERT_FALSE(next);
    EXPECT_THAT(next.error().message, StartsWith("Failed to write to stdin: Broken pipe"));
  }
  {
    // A server that stops reading: the write of a large call is bounded by the same limit, and
    // what may stand half-written in its input is never followed by another line.
    auto const limit = std::chrono::seconds(2);
    std::atomic<int> gave_up{0};
    auto c = connect({"--stop-reading-after=0"}, limit, [&] { gave_up.fetch_add(1); });
    auto started = std::chrono::steady_clock::now();
    auto call = on<Result<json>>(c.client, [](mcp::McpClient& m) {
      return m.call_tool("echo", json{{"blob", std::string(1 << 20, 'x')}});
    });
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().message, "Failed to write to stdin: timed out after 2000 ms");
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + std::chrono::seconds(20));
    EXPECT_EQ(gave_up.load(), 1);
    EXPECT_TRUE(c.client->client->unusable());
    auto next = on<Result<void>>(c.client, [](mcp::McpClient& m) { return m.notify("notifications/initialized", std::nullopt); });
    ASSERT_FALSE(next);
    EXPECT_THAT(next.error().message, StartsWith("Failed to write to stdin: "));
    EXPECT_EQ(gave_up.load(), 1);
  }
}

TEST_F(ClientTest, ARequestTimesOutAloneWhileOthersComeAndGoAcrossItsLimit) {
  // One request that is never answered, and answered calls before, during and after its
  // deadline: only the silent one times out, once its own limit from its write has passed.
  auto const limit = std::chrono::seconds(3);
  auto const ready = temp_.path() / "hang.ready";
  auto c = connect({"--hang-on=tools/list", "--ready=" + ready.string()}, limit);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(30)));
  struct Outcome {
    Result<std::vector<common::McpToolDefinition>> listed = fail(std::string("not run"));
    std::chrono::steady_clock::duration listed_after{};
    std::vector<std::string> calls;  // "ok" or the error of each answered call
  };
  auto outcome = run([](mcp::ClientHandle h) -> boost::asio::awaitable<Outcome> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto& client = *h->client;
    Outcome out;
    auto silent = [&]() -> boost::asio::awaitable<void> {
      auto const started = std::chrono::steady_clock::now();
      out.listed = co_await client.list_tools();
      out.listed_after = std::chrono::steady_clock::now() - started;
    };
    auto answered = [&]() -> boost::asio::awaitable<void> {
      // Each call waits 0.4 s at the server, far inside the limit; together they outlast it.
      for (int i = 0; i < 10; ++i) {
        nlohmann::json args = {{"seconds", 0.4}};
        auto call = co_await client.call_tool("sleep", std::move(args));
        out.calls.push_back(call ? "ok" : call.error().message);
      }
    };
    co_await (silent() && answered());
    co_return out;
  }(c.client));
  ASSERT_FALSE(outcome.listed);
  EXPECT_EQ(outcome.listed.error().message, "Request timeout");
  EXPECT_GE(outcome.listed_after, limit);
  EXPECT_EQ(outcome.calls, std::vector<std::string>(10, "ok"));
}

// A caller's own deadline bounds its request, also one far inside the client's limit, and a
// request whose deadline has passed writes nothing.
TEST_F(ClientTest, ARequestEndsByItsCallersDeadline) {
  auto const ready = temp_.path() / "hang.ready";
  auto c = connect({"--hang-on=tools/list", "--ready=" + ready.string(), "--record=" + record().string()},
                   std::chrono::seconds(120));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(30)));
  using Listed = Result<std::vector<common::McpToolDefinition>>;
  auto const started = std::chrono::steady_clock::now();
  auto listed = on<Listed>(c.client, [started](mcp::McpClient& m) { return m.list_tools(started + std::chrono::milliseconds(500)); });
  auto const took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "Request timeout");
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::seconds(30));

  auto late = on<Result<json>>(c.client, [started](mcp::McpClient& m) { return m.call_tool("echo", json::object(), started); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Request timeout");
  ASSERT_TRUE(on<Result<json>>(c.client, [](mcp::McpClient& m) { return m.call_tool("echo", json{{"after", 1}}); }));
  auto const lines = file_lines(record());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("tools/list"));
  EXPECT_THAT(lines[1], HasSubstr(R"("after":1)"));
}

// A line longer than the reader takes is dropped: its own reply is lost when it was glued to it,
// but the client reads on and the next call is answered at once.
TEST_F(ClientTest, AnOverlongOutputLineIsDroppedAndTheNextReplyComes) {
  struct Case {
    std::string option;
    bool first_answered;
  };
  for (auto const& k : {Case{"--junk-first-call=3000000", true}, Case{"--junk-glued=3000000", false}}) {
    SCOPED_TRACE(k.option);
    LogCapture log;
    // The limit starts once the interpreter is up, so that only the lost reply can run into it.
    auto const ready = temp_.path() / (k.first_answered ? "apart.ready" : "glued.ready");
    auto c = connect({k.option, "--ready=" + ready.string()}, std::chrono::seconds(5), {}, 65536);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(30)));
    auto first = on<Result<json>>(c.client, [](mcp::McpClient& m) { return m.call_tool("echo", json{{"n", 1}}); });
    EXPECT_EQ(bool(first), k.first_answered);
    if (!k.first_answered) {
      EXPECT_EQ(first.error().message, "Request timeout");
    }
    auto const asked = std::chrono::steady_clock::now();
    auto next = on<Result<json>>(c.client, [](mcp::McpClient& m) { return m.call_tool("echo", json{{"n", 2}}); });
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ((*next)["content"][0]["text"], R"({"n": 2})");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_TRUE(log.contains("[MCP] 'fake' wrote a stdout line longer than 65536 bytes; the line is dropped"));
  }
}

// What a server writes besides its replies: a flood of notifications costs the reader nothing
// it keeps, and one line of a few MB that holds millions of tiny values (which in memory would
// take some seventy times its size) is passed over without being read into memory.
TEST_F(ClientTest, FloodsOfNotificationsAndOfValuesLeaveTheReaderSmall) {
  auto peak_mib = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
  };
  LogCapture log;
  auto c = connect({"--notification-flood=5000", "--many-values=2000000"});
  auto const before = peak_mib();
  auto call = on<Result<json>>(c.client, [](mcp::McpClient& m) { return m.call_tool("echo", json{{"n", 1}}); });
  ASSERT_TRUE(call) << call.error().message;
  EXPECT_EQ((*call)["content"][0]["text"], R"({"n": 1})");
  EXPECT_LT(peak_mib() - before, 64) << "MiB of peak memory added by reading the flood";
  EXPECT_TRUE(log.contains("[MCP] 'fake' wrote a stdout line of more than 524288 JSON values; the line is dropped"));
  auto next = on<Result<json>>(c.client, [](mcp::McpClient& m) { return m.call_tool("echo", json{{"n", 2}}); });
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ((*next)["content"][0]["text"], R"({"n": 2})");

  // A reply of too many values fails its call at once, not at its limit.
  auto const asked = std::chrono::steady_clock::now();
  auto many = on<Result<json>>(c.client, [](mcp::McpClient& m) {
    return m.call_tool("values", json{{"count", 600'000}});
  });
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "Response too large: the reply holds more than 524288 JSON values");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10)) << "the limit is 20 s";

  // Commas inside strings, behind escaped quotes and runs of backslashes, are no values: a reply
  // of 600,000 of them (escaped twice over in the echo's text) is read.
  std::string tricky;
  for (int i = 0; i < 300'000; ++i) tricky += ",\"\\,";
  auto kept = on<Result<json>>(c.client, [tricky](mcp::McpClient& m) { return m.call_tool("echo", json{{"s", tricky}}); });
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(json::parse((*kept)["content"][0]["text"].get<std::string>())["s"], tricky);
}

// A value limit far below the lengths of ordinary replies counts their values, not their bytes,
// on either side of the length at which a line's values are counted whole. What is too large to
// read fails a request only when it is a reply: the server's own requests, numbered as it likes,
// are dropped and the reply that follows them is read.
TEST_F(ClientTest, ALowValueLimitCountsValuesNotBytes) {
  auto c = connect({}, std::chrono::seconds(20), {}, 65536, 64);
  auto asked = on<Result<json>>(c.client, [](mcp::McpClient& m) { return m.call_tool("ask-first", json{{"count", 100}}); });
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ((*asked)["content"][0]["text"], "asked");
  for (std::size_t length : {1000, 40'000}) {
    std::string const text(length, 'x');
    auto call = on<Result<json>>(c.client, [text](mcp::McpClient& m) { return m.call_tool("echo", json{{"s", text}}); });
    ASSERT_TRUE(call) << length << ": " << call.error().message;
    EXPECT_EQ(json::parse((*call)["content"][0]["text"].get<std::string>())["s"], text);
  }
  auto many = on<Result<json>>(c.client, [](mcp::McpClient& m) { return m.call_tool("values", json{{"count", 100}}); });
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "Response too large: the reply holds more than 64 JSON values");
}

// A reply resumes its caller at once, and the caller sends its next request before the reader
// reads on. Lines that came in the same read as the reply were written before that request: one
// that names its id (a server answering ahead, or a stale line) must not be taken for its answer.
TEST_F(ClientTest, LinesReadWithAReplyNeverAnswerTheRequestItsCallerSendsNext) {
  auto c = connect({});
  for (int round = 0; round < 20; ++round) {
    // Both calls from one caller, the second straight from the first's reply.
    auto texts = on<Result<std::vector<std::string>>>(
        c.client, [](mcp::McpClient& m) -> boost::asio::awaitable<Result<std::vector<std::string>>> {
          std::vector<std::string> texts;
          for (auto const& [tool, args] : {std::pair{"answer-ahead", json::object()}, std::pair{"echo", json{{"n", 1}}}}) {
            auto call = co_await m.call_tool(tool, args);
            if (!call) co_return call.error();
            texts.push_back((*call)["content"][0]["text"].get<std::string>());
          }
          co_return texts;
        });
    ASSERT_TRUE(texts) << texts.error().message;
    EXPECT_EQ(*texts, (std::vector<std::string>{"ahead", R"({"n": 1})"})) << "round " << round;
  }
}

TEST_F(ClientTest, AnOutputLineThatIsNotUtf8IsPassedOver) {
  auto c = connect({"--bad-lines"});
  for (int i = 0; i < 3; ++i) {
    auto call = on<Result<json>>(c.client, [i](mcp::McpClient& m) { return m.call_tool("echo", json{{"i", i}}); });
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ((*call)["content"][0]["text"], fmt::format(R"({{"i": {}}})", i));
  }
}

TEST_F(ClientTest, ToolListAnswerShapes) {
  struct Case {
    std::string result;
    std::string expected;  // tool names joined with ",", or the error's beginning
  };
  std::vector<Case> const cases = {
      {R"({"tools":[]})", ""},
      {R"([])", ""},
      {R"([{"name":"bare"}])", "bare"},
      {R"({"tools":[{"name":"a","inputSchema":null},{"name":"b","description":null}],"nextCursor":"x"})", "a,b"},
      {R"({})", "Failed to parse tools response: "},
      {R"({"tools":null})", "Failed to parse tools: "},
      {R"({"tools":[{"name":"ok"},{"description":"no name"}]})", "Failed to parse tools: "},
  };
  for (auto const& c : cases) {
    auto conn = connect({"--list-result=" + c.result});
    auto listed = on<Result<std::vector<common::McpToolDefinition>>>(conn.client, [](mcp::McpClient& m) { return m.list_tools(); });
    if (c.expected.starts_with("Failed")) {
      ASSERT_FALSE(listed) << c.result;
      EXPECT_THAT(listed.error().message, StartsWith(c.expected)) << c.result;
      continue;
    }
    ASSERT_TRUE(listed) << c.result << ": " << listed.error().message;
    std::string names;
    for (auto const& t : *listed) {
      names += (names.empty() ? "" : ",") + t.name;
      EXPECT_FALSE(t.input_schema) << c.result;
    }
    EXPECT_EQ(names, c.expected);
  }
}

}  // namespace
}  // namespace norvel::test
