/*
 * Runs batches of file paths through the flow executor against a simulated flow server and checks
 * the request sent, the result returned and the console lines printed. A test signs a user in,
 * sets the server's reply and calls run_batch, which builds an executor from the current
 * environment and waits for it to finish. The API base address belongs to the fixture and has to
 * be changed before the environment is built. Console output piles up within a test, so it is
 * cleared between runs whose lines are compared.
 */
#include "plugins/file_monitor/executor.hpp"

#include "sim/flows/flow_server.hpp"
#include "unit/plugins/plugin_fixture.hpp"

#include <gtest/gtest.h>

namespace norvel::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Appends whole strings because the line character takes three bytes in UTF-8 and does not fit a
// char. rule("╔") is 73 characters wide but 219 bytes long.
std::string rule(std::string_view corner) {
  std::string s(corner);
  for (int i = 0; i < 72; ++i) s += "═";
  return s;
}

class FlowRun : public test::PluginFixture {
 protected:
  // Set in the body, not in an initializer: api_base_ is inherited, and server_ has its address
  // only once the members have been constructed.
  FlowRun() { api_base_ = server_.base_url(); }

  // Takes the environment as an argument so that a test can alter a copy, such as its timeouts,
  // without touching the fixture. The executor is a local and lives until run() returns.
  Result<void> run_batch(std::vector<fs::path> paths, MonitorEnvironment e) {
    auto executor = FlowExecutor::create(e);
    return run(executor->run_flow_batch(config_, std::move(paths), owner_));
  }
  Result<void> run_batch(std::vector<fs::path> paths) {
    return run_batch(std::move(paths), environment());
  }

  sim::FlowServer server_;
  std::string owner_ = "u1";  // whose configuration the batch comes from
  // Filled by position: the second, fifth and sixth values are the name, flow ID and type that the
  // start banner prints, and the fifth also ends the request path.
  common::MonitorConfig config_{"id-1",     "发票",       "/in", {"pdf"}, "flow-1",
                                "workflow", std::nullopt, true,  "c",     "u"};
};

TEST_F(FlowRun, SendsThePathsAndReportsRequestAndAnswer) {
  sign_in("u1", "secret-token");
  // The keys are deliberately out of order: the console shows "a" before "b", so the answer is
  // parsed and printed anew with sorted keys, while the request's payload keeps its own order.
  server_.set_run_reply({200, R"({"b":1,"a":[1]})", "application/json", {}, false});
  auto r = run_batch({"/in/a.pdf", "/in/报告 2.pdf"});
  ASSERT_TRUE(r) << r.error().message;

  auto const requests = server_.requests();
  // Two files make one request: the batch travels as a single list of paths.
  ASSERT_EQ(requests.size(), 1u);
  auto const& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/flow-api/flows/run/flow-1");
  EXPECT_EQ(req.headers.at("content-type"), "application/json");
  EXPECT_EQ(req.headers.at("authorization"), "Bearer secret-token");
  // Compared as raw text, which pins the key order, the compact form, the explicit nulls and the
  // unescaped UTF-8 of the path.
  EXPECT_EQ(
      req.body,
      R"({"inputs":{"file_paths":["/in/a.pdf","/in/报告 2.pdf"],"input_value":""},"session_id":null,)"
      R"("flow_data":null,"debug":false,"is_training":false})");

  std::vector<std::string> const expected = {
      "",
      rule("╔"),
      "║ [Executor] 🔄 开始批量处理文件",
      rule("╠"),
      "║ 配置名称: 发票",
      "║ 文件数量: 2",
      "║ Flow ID: flow-1",
      "║ Flow 类型: workflow",
      rule("╚"),
      "[Executor] 📄 路径: /in/a.pdf",
      "[Executor] 📄 路径: /in/报告 2.pdf",
      "[Executor] 🚀 执行 flow...",
      "",
      rule("╔"),
      "║ [Executor] 🌐 Flow API 请求",
      rule("╠"),
      "║ URL: " + server_.base_url() + "/flow-api/flows/run/flow-1",
      "║ Method: POST",
      "║ Content-Type: application/json",
      "║ Payload:",
      "║   {",
      "║     \"inputs\": {",
      "║       \"file_paths\": [",
      "║         \"/in/a.pdf\",",
      "║         \"/in/报告 2.pdf\"",
      "║       ],",
      "║       \"input_value\": \"\"",
      "║     },",
      "║     \"session_id\": null,",
      "║     \"flow_data\": null,",
      "║     \"debug\": false,",
      "║     \"is_training\": false",
      "║   }",
      rule("╚"),
      "",
      rule("╔"),
      "║ [Executor] ✅ Flow API 响应成功",
      rule("╠"),
      "║ 状态码: 200 OK",
      "║ 响应内容:",
      "║   {",
      "║     \"a\": [",
      "║       1",
      "║     ],",
      "║     \"b\": 1",
      "║   }",
      rule("╚"),
      "",
      rule("╔"),
      "║ [Executor] ✅ 批量文件处理完成",
      "║ 处理文件数: 2",
      rule("╚"),
  };
  // Comparing the whole output also catches extra lines and fixes the order of the banners: start,
  // request, answer, completion.
  EXPECT_EQ(console_.out_lines(), expected);
}

TEST_F(FlowRun, AnswersAndFailures) {
  struct Case {
    char const* name;
    sim::FlowReply reply;
    std::string error;                    // empty: success
    std::vector<std::string> body_lines;  // between "║ 响应内容:" and the closing rule on success
    std::string status_line = {};         // on failure
  };
  // Among the rules shown: a line break at the end adds no empty line and carriage returns vanish,
  // the declared character set decides how bytes become text, and only the status tells success
  // from failure, never an "error" key in the body. A code without a known reason gets a
  // placeholder.
  std::vector<Case> const cases = {
      {"204 without body", {204, "", "", {}, false}, "", {}},
      {"200 that is not JSON",
       {200, "line one\r\nline two\n", "text/plain", {}, false},
       "",
       {"║   line one", "║   line two"}},
      {"a declared character set",
       {200, "\xc4\xe3\xba\xc3", "text/plain; charset=GBK", {}, false},
       "",
       {"║   你好"}},
      {"a JSON body that reports an error still succeeds",
       {200, R"({"error":"x"})", "application/json", {}, false},
       "",
       {"║   {", "║     \"error\": \"x\"", "║   }"}},
      {"500",
       {500, "boom", "text/plain", {}, false},
       "API调用失败，状态码: 500 Internal Server Error, 响应: boom",
       {},
       "║ 状态码: 500 Internal Server Error"},
      {"a code without a reason phrase",
       {599, "x", "text/plain", {}, false},
       "API调用失败，状态码: 599 <unknown status code>, 响应: x",
       {},
       "║ 状态码: 599 <unknown status code>"},
  };
  sign_in("u1");
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The searches below would otherwise find lines of the previous case.
    console_.clear();
    server_.set_run_reply(c.reply);
    auto r = run_batch({"/in/a.pdf"});
    auto const out = console_.out_lines();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      auto const open = std::find(out.begin(), out.end(), "║ 响应内容:");
      ASSERT_NE(open, out.end());
      // The search for the closing rule starts at the heading, because the start and request
      // banners before it end in the same rule. A 204 leaves nothing between the two.
      std::vector<std::string> const body(open + 1, std::find(open, out.end(), rule("╚")));
      EXPECT_EQ(body, c.body_lines);
      EXPECT_EQ(out.back(), rule("╚"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      // The failure banner is seven lines: blank, top rule, title, middle rule, status, body and
      // bottom rule. Being last, it also shows that no completion banner follows.
      std::vector<std::string> const tail(out.end() - 7, out.end());
      EXPECT_EQ(tail, (std::vector<std::string>{"", rule("╔"), "║ [Executor] ❌ Flow API 响应失败",
                                                rule("╠"), c.status_line,
                                                "║ 响应内容: " + c.reply.body, rule("╚")}));
    }
  }
}

TEST_F(FlowRun, A2xxBodyThatBreaksOffFailsWithoutTheAnswerBanner) {
  sign_in("u1");
  // The status is a success and only the body fails, so the error must speak of reading the
  // answer, not of the request.
  sim::FlowReply cut{200, "{\"partial\":", "application/json", {}, false};
  cut.cut_body = true;
  server_.set_run_reply(cut);
  auto r = run_batch({"/in/a.pdf"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("读取响应失败: ")) << r.error().message;
  EXPECT_EQ(console_.out_lines().back(), rule("╚"))
      << "the request banner is the last thing printed";
  // The bottom rule alone does not tell which banner it closes; this confirms that the request was
  // announced, and only once.
  EXPECT_EQ(console_.count_out("║ [Executor] 🌐 Flow API 请求"), 1u);
}

TEST_F(FlowRun, OnlyTheOwnersOwnTokenSendsTheirPaths) {
  api_base_ = server_.base_url() + "/";
  struct Case {
    char const* name;
    std::optional<std::string> user;
    std::optional<std::string> token;
  };
  // A batch may go out only under the token of the user whose configuration it comes from, here
  // u1. Somebody else's valid token is refused like a missing one.
  std::vector<Case> const refused = {
      {"nobody signed in", std::nullopt, std::nullopt},
      {"another user", "u2", "tok-of-u2"},
      {"the owner without a token", "u1", std::nullopt},
  };
  for (auto const& c : refused) {
    if (c.user) sign_in(*c.user, c.token); else sign_out();
    auto r = run_batch({"/in/a.pdf"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "监控所属用户未登录，未发送") << c.name;
  }
  // Checked after all three cases: the refusal comes before any traffic, so the paths never leave
  // the machine.
  EXPECT_TRUE(server_.requests().empty());

  sign_in("u1", "");
  ASSERT_TRUE(run_batch({"/in/a.pdf"}));
  auto const requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "//flow-api/flows/run/flow-1") << "the base URL's slash stays";
  ASSERT_TRUE(requests[0].has_header("authorization"));
  EXPECT_EQ(requests[0].headers.at("authorization").substr(0, 6), "Bearer");
  // "Bearer" has six characters, so seven leaves room for the separating space and nothing more;
  // the space itself may be trimmed as trailing whitespace in a header.
  EXPECT_LE(requests[0].headers.at("authorization").size(), 7u)
      << "an empty token fills nothing in";
}

TEST_F(FlowRun, FailuresBeforeAnAnswer) {
  sign_in("u1");
  auto empty = run_batch({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "文件路径列表为空");
  // The nine lines are a blank, three rules, the title and four details. The list is checked after
  // this banner, but before any path is printed.
  EXPECT_EQ(console_.out_lines().size(), 9u) << "only the start banner";

  console_.clear();
  api_base_ = "";
  auto no_base = run_batch({"/in/a.pdf"});
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().message, "未配置API服务地址，请先在设置中配置");
  // The address is looked at only when the flow is about to run, so the paths are already listed
  // but no request banner appears.
  EXPECT_EQ(console_.out_lines().back(), "[Executor] 🚀 执行 flow...");

  console_.clear();
  api_base_ = server_.base_url();
  server_.set_run_reply({200, "", "", {}, true});
  auto e = environment();
  // Shortened in this copy only, so the test need not sit out the normal limit while the server
  // withholds its answer.
  e.timing.flow_run_timeout = 300ms;
  auto timed_out = run_batch({"/in/a.pdf"}, e);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().message.starts_with("API请求失败: ")) << timed_out.error().message;
  // The failed request is both printed and returned, with the same text after the marker.
  EXPECT_EQ(console_.out_lines().back(), "[Executor] ❌ " + timed_out.error().message);
  EXPECT_EQ(console_.out_lines().end()[-2], rule("╚")) << "the request banner came before";

  std::string dead_base;
  {
    // Lives just long enough to yield an address; once it is destroyed nothing listens there, and
    // the connection fails with the same prefix as a timeout.
    sim::FlowServer gone;
    dead_base = gone.base_url();
  }
  api_base_ = dead_base;
  auto refused = run_batch({"/in/a.pdf"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("API请求失败: ")) << refused.error().message;
}

}  // namespace
}  // namespace norvel::plugins
