/*
 * Runs the flow list command against a local simulated flow server and checks the result, the
 * request sent and the lines logged. A test signs a user in or leaves that out, sets the server's
 * reply where it needs one, then calls the command with a configuration built on the spot. Server
 * and log capture both collect for the whole test, so late checks see what went before.
 */
#include "plugins/flows.hpp"

#include "sim/flows/flow_server.hpp"
#include "support/log_capture.hpp"
#include "unit/plugins/plugin_fixture.hpp"

#include <gtest/gtest.h>

namespace norvel::plugins {
namespace {

class FlowList : public test::PluginFixture {
 protected:
  // The command takes a function that yields the configuration, so each call can have its own base
  // address; nullopt means that none was set.
  Result<std::vector<FlowInfo>> fetch(std::optional<std::string> base) {
    return run(fetch_available_flows([base] { return common::AppConfig{std::nullopt, base}; }));
  }
  // Comparing compact ordered JSON checks key order and the difference between an empty string and
  // null along with the values.
  std::string json(std::vector<FlowInfo> const& flows) {
    return common::to_compact_text(common::OrderedJson(flows));
  }

  test::LogCapture log_;
  sim::FlowServer server_;
};

TEST_F(FlowList, KeepsObjectsWithIdAndNameInOrder) {
  sign_in("u1", "secret-token");
  // An element is kept when it is an object with both keys, whatever their values: id 7 becomes an
  // empty string and description 5 becomes null. The object without an id, the text and the null
  // are dropped. The flow_type "agent" is not taken over but comes out as "workflow".
  server_.set_list_reply(
      {200,
       R"([{"id":"f1","name":"发票","description":"d","flow_type":"agent","x":1},)"
       R"({"id":7,"name":"n7","description":5},{"name":"no id"},"text",null,)"
       R"({"id":"f3","name":null,"description":null}])",
       "application/json",
       {},
       false});
  auto flows = fetch(server_.base_url());
  ASSERT_TRUE(flows) << flows.error().message;
  EXPECT_EQ(json(*flows), R"([{"id":"f1","name":"发票","description":"d","flow_type":"workflow"},)"
                          R"({"id":"","name":"n7","description":null,"flow_type":"workflow"},)"
                          R"({"id":"f3","name":"","description":null,"flow_type":"workflow"}])");

  auto const requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/flow-api/flows");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer secret-token");
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"[PluginCommands] 获取Flow列表 - URL: " + server_.base_url() +
                                          "/flow-api/flows, Method: GET",
                                      "[PluginCommands] 成功获取 3 个Flow"}));
  EXPECT_FALSE(log_.contains("secret-token"));
}

TEST_F(FlowList, RequestFormAndEmptyAnswer) {
  sign_in("u1", std::nullopt);
  // The base address is joined as it stands, so its trailing slash gives a double slash in the
  // target.
  auto flows = fetch(server_.base_url() + "/");
  ASSERT_TRUE(flows) << flows.error().message;
  EXPECT_TRUE(flows->empty());
  auto const requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "//flow-api/flows");
  EXPECT_FALSE(requests[0].has_header("authorization")) << "a user without a token sends none";
  EXPECT_TRUE(log_.contains("[PluginCommands] 成功获取 0 个Flow"));
}

TEST_F(FlowList, Failures) {
  struct Case {
    char const* name;
    sim::FlowReply reply;
    std::string error;    // exact, or a prefix when it ends in ": "
    std::string warning;  // a logged line, or empty
  };
  // The oversized bodies are 9 MiB, 9437184 bytes against a limit of 8388608. With status 200 that
  // is an error of its own; with 500 the status is still reported and the body left out.
  std::vector<Case> const cases = {
      {"wrapped array",
       {200, R"({"flows":[{"id":"a","name":"b"}]})", "application/json", {}, false},
       "响应格式错误：期望数组",
       R"([PluginCommands] 获取Flow失败: 响应不是数组结构, raw={"flows":[{"id":"a","name":"b"}]})"},
      {"redirect not followed",
       {302, "moved", "text/plain", {{"Location", "/elsewhere"}}, false},
       "获取Flow列表失败: 302 Found moved",
       ""},
      {"not found",
       {404, "nope", "text/plain", {}, false},
       "获取Flow列表失败: 404 Not Found nope",
       ""},
      {"not JSON", {200, "[1,", "application/json", {}, false}, "解析响应失败: ", ""},
      {"a body that breaks off",
       {200, "[", "application/json", {}, false, true},
       "解析响应失败: ",
       ""},
      {"an error whose body breaks off",
       {500, "partial", "text/plain", {}, false, true},
       "获取Flow列表失败: 500 Internal Server Error ",
       ""},
      // Read only up to the limit, however well formed the rest would be.
      {"an answer beyond the limit",
       {200, "[" + std::string(9u << 20, ' ') + "]", "application/json", {}, false},
       "解析响应失败: the answer is longer than 8388608 bytes",
       ""},
      {"an error beyond the limit",
       {500, std::string(9u << 20, 'x'), "text/plain", {}, false},
       "获取Flow列表失败: 500 Internal Server Error ",
       ""},
  };
  sign_in("u1");
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_list_reply(c.reply);
    // Requests pile up across the cases, so the count is relative to this case's start.
    auto const before = server_.requests().size();
    auto flows = fetch(server_.base_url());
    ASSERT_FALSE(flows);
    // The 500 texts end in a space without a colon before it, so they are compared whole, which
    // shows that nothing of the unread body gets in.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(flows.error().message.starts_with(c.error)) << flows.error().message;
    else
      EXPECT_EQ(flows.error().message, c.error);
    if (!c.warning.empty()) {
      EXPECT_TRUE(log_.contains(c.warning)) << log_.joined();
    }
    EXPECT_EQ(server_.requests().size(), before + 1) << "one request, nothing followed or retried";
  }
  EXPECT_TRUE(log_.contains("[PluginCommands] 获取Flow失败 - URL: " + server_.base_url() +
                            "/flow-api/flows, Method: GET, Status: 404 Not Found, Body: nope"));
}

TEST_F(FlowList, RefusalsBeforeAnyRequest) {
  auto signed_out = fetch(server_.base_url());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message, "用户未登录");
  EXPECT_TRUE(log_.contains("[PluginCommands] 获取Flow失败: 用户未登录"));

  sign_in("u1");
  for (auto const& base : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto no_base = fetch(base);
    ASSERT_FALSE(no_base);
    EXPECT_EQ(no_base.error().message, "未配置API服务地址，请先在设置中配置");
  }
  EXPECT_TRUE(log_.contains("[PluginCommands] 获取Flow失败: 未配置API服务地址"));
  EXPECT_TRUE(server_.requests().empty());

  // The server lives only inside the block; afterwards its address is well formed but nobody
  // answers there, so the connection fails.
  std::string dead_base;
  {
    sim::FlowServer gone;
    dead_base = gone.base_url();
  }
  auto refused = fetch(dead_base);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("请求失败: ")) << refused.error().message;
  EXPECT_TRUE(log_.contains("[PluginCommands] 获取Flow失败 - URL: " + dead_base +
                            "/flow-api/flows, Method: GET, Error: "));
}

}  // namespace
}  // namespace norvel::plugins
