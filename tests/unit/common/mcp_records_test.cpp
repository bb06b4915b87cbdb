/*
 * Checks how the MCP records and JSON-RPC lines are read and written. The reading tests pass
 * tables of cases to run_read_cases together with a lambda that does the reading; a case holds
 * either an expected error or null and a check of the record. The writing tests compare against
 * literal text or against python3's output through python_dumps, so python3 must be installed.
 * Between them they fix which members are required, which have defaults, and how null, repeats and
 * unknown keys are treated.
 */
#include "common/records/jsonrpc.hpp"
#include "common/records/mcp_config.hpp"
#include "common/records/mcp_runtime.hpp"

#include "json_oracle.hpp"
#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace norvel::common {
namespace {

using test::ReadCase;
using test::run_read_cases;

// A missing member is reported at the closing brace of the object that lacks it: the entry without
// auto_start ends at column 52, one brace before the ends of "mcps" and of the whole text.
// Defaults apply to absent members only, so an explicit null for is_builtin or args is a type
// error.
TEST(McpRecords, StoreReader) {
  run_read_cases<McpStore>(
      {
          {"no mcps member", "{}", "missing field `mcps` at line 1 column 2"},
          {"no servers", R"({"mcps":{}})", nullptr, [](McpStore const& s) { EXPECT_TRUE(s.mcps.empty()); }},
          {"entry without auto_start", R"({"mcps":{"a":{"name":"a","launch":{"command":"npx"}}}})",
           "missing field `auto_start` at line 1 column 52"},
          {"defaults and an undeclared key",
           R"({"mcps":{"a":{"name":"a","launch":{"command":"npx"},"auto_start":true,"extra":[1]}}})", nullptr,
           [](McpStore const& s) {
             // Spells out the defaults: no display name, empty args and both env maps empty, not
             // built in, no hash. The undeclared "extra" leaves no trace.
             McpConfig const expected{"a", std::nullopt, {"npx", {}, {}}, {}, true, false, std::nullopt};
             ASSERT_EQ(s.mcps.size(), 1u);
             EXPECT_EQ(s.mcps.at("a"), expected);
           }},
          {"null is_builtin", "{\"mcps\":{\"a\":{\n\"name\":\"a\",\"launch\":{\"command\":\"x\"},\"auto_start\":false,\n\"is_builtin\":null}}}",
           "invalid type: null, expected a boolean at line 3 column 17"},
          {"null args", "{\"mcps\":{\"a\":{\"name\":\"a\",\"auto_start\":false,\n\"launch\":{\"command\":\"x\",\"args\":null}}}}",
           "invalid type: null, expected a sequence at line 2 column 35"},
          {"launch of the wrong type", R"({"mcps":{"a":{"name":"a","auto_start":true,"launch":"npx"}}})",
           "invalid type: string \"npx\", expected struct McpLaunch at line 1 column 57"},
          {"same server name twice keeps the later",
           R"({"mcps":{"a":{"name":"first","launch":{"command":"x"},"auto_start":true},)"
           R"("a":{"name":"second","launch":{"command":"y","env":{"K":"1","K":"2"}},"auto_start":false}}})",
           nullptr,
           [](McpStore const& s) {
             // Server names and env names are map keys, not declared members, so a repeat is no
             // error. The later entry replaces the earlier one whole.
             ASSERT_EQ(s.mcps.size(), 1u);
             EXPECT_EQ(s.mcps.at("a").name, "second");
             EXPECT_EQ(s.mcps.at("a").launch.env.at("K"), "2");
           }},
      },
      [](std::string const& t) { return read_json_text<McpStore>(t); });
}

TEST(McpRecords, ManifestReader) {
  // The missing command is reported at column 23, the inner brace of "launch", not at the end of
  // the manifest.
  run_read_cases<McpManifest>(
      {
          {"launch without command", R"({"name":"m","launch":{}})", "missing field `command` at line 1 column 23"},
          {"no env_schema", R"({"name":"m","launch":{"command":"uvx"}})", nullptr,
           [](McpManifest const& m) { EXPECT_TRUE(m.env_schema.empty()); }},
          {"env_schema values of any kind",
           R"({"name":"m","version":null,"launch":{"command":"uvx"},"env_schema":{"A":{"required":true},"B":"x","C":3}})",
           nullptr,
           [](McpManifest const& m) {
             // Here null is allowed and means no value, as the member is optional.
             EXPECT_FALSE(m.version);
             // The schema's values are kept as free JSON, so an object, a string and a number all
             // pass without a check of their shape.
             EXPECT_EQ(m.env_schema.at("A"), (nlohmann::json{{"required", true}}));
             EXPECT_EQ(m.env_schema.at("B"), "x");
             EXPECT_EQ(m.env_schema.at("C"), 3);
           }},
      },
      [](std::string const& t) { return read_json_text<McpManifest>(t); });
}

TEST(McpRecords, RuntimeStatusReader) {
  // Integer members are checked against their range: 4294967296 is one more than a u32 can hold. A
  // number written with a fraction is refused by type, even when the fraction is zero as in 1.0.
  run_read_cases<McpRuntimeStatus>(
      {
          {"no updated_at", R"({"phase":"x","ok":true})", "missing field `updated_at` at line 1 column 23"},
          {"only the required members", R"({"phase":"stopped","ok":true,"updated_at":-5})", nullptr,
           [](McpRuntimeStatus const& s) {
             // The absent tool count becomes 0 and the tool list empty, and updated_at is signed,
             // so -5 is accepted.
             EXPECT_EQ(s, (McpRuntimeStatus{"stopped", true, std::nullopt, 0, {}, std::nullopt, std::nullopt, -5}));
           }},
          {"pid above u32", R"({"phase":"x","ok":true,"pid":4294967296,"updated_at":1})",
           "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
          {"negative pid", R"({"phase":"x","ok":true,"pid":-1,"updated_at":1})",
           "invalid value: integer `-1`, expected u32 at line 1 column 31"},
          {"pid with a fraction", R"({"phase":"x","ok":true,"pid":1.0,"updated_at":1})",
           "invalid type: floating point `1.0`, expected u32 at line 1 column 32"},
          {"negative tools_count", R"({"phase":"x","ok":true,"tools_count":-3,"updated_at":1})",
           "invalid value: integer `-3`, expected u64 at line 1 column 39"},
      },
      [](std::string const& t) { return read_json_text<McpRuntimeStatus>(t); });
}

TEST(McpRecords, ToolListConversion) {
  using Tools = std::vector<McpToolDefinition>;
  // These errors carry no line or column because the conversion starts from a parsed value. One
  // bad element fails the whole list; the good one before it is not returned.
  run_read_cases<Tools>(
      {
          {"not an array", R"({"tools":[]})", "invalid type: map, expected a sequence"},
          {"element not an object", R"(["x"])", "invalid type: string \"x\", expected struct McpToolDefinition"},
          {"element without name", R"([{"name":"a"},{"description":"d"}])", "missing field `name`"},
          {"empty", "[]", nullptr, [](Tools const& t) { EXPECT_TRUE(t.empty()); }},
          {"schema spelled otherwise, or null",
           R"([{"name":"a","input_schema":{}},{"name":"b","inputSchema":null},)"
           R"({"name":"c","title":"T","inputSchema":{"type":"object"}}])",
           nullptr,
           [](Tools const& t) {
             ASSERT_EQ(t.size(), 3u);
             // "input_schema" is not the declared spelling, so it is skipped as an unknown key and
             // the schema stays empty. The second tool reaches the same state through an explicit
             // null.
             EXPECT_FALSE(t[0].input_schema);
             EXPECT_FALSE(t[1].input_schema);
             EXPECT_EQ(t[2].input_schema, (nlohmann::json{{"type", "object"}}));
           }},
      },
      // The listing result is already a free value when it is converted.
      [](std::string const& t) { return read_json_value<Tools>(nlohmann::json::parse(t)); });
}

TEST(McpRecords, JsonRpcLines) {
  // Holds each kind of JSON value, escapes, a long string and a repeated key, so a reader that
  // passes over the result or takes it in pieces must still get all of it right.
  std::string const long_result = R"({"content":[{"type":"text","text":")" + std::string(200000, 'x') +
                                  R"("},{"n":[1,-2.5,true,null,{"z":"\u00e9\n","a":[]}]}],"isError":false,"b":"b","b":"c"})";
  // The error and the id come before the result, which shows that the members may arrive in any
  // order.
  std::string const long_result_line = R"({"jsonrpc":"2.0","error":{"code":1,"message":"e"},"id":4,"result":)" +
                                       long_result + "}";
  // The return type is spelled out to give a reference into the message; plain auto would copy the
  // response. If the message is of the other kind, the expectation records it and std::get then
  // throws.
  auto response = [](JsonRpcIncoming const& m) -> JsonRpcResponse const& {
    EXPECT_TRUE(std::holds_alternative<JsonRpcResponse>(m));
    return std::get<JsonRpcResponse>(m);
  };
  // Absent and null differ for the id: absent reads as 0, null is a type error. For the result,
  // null reads as no result but still counts as seen, so a null followed by 2 is refused as a
  // duplicate at column 30, the end of the second key.
  run_read_cases<JsonRpcIncoming>(
      {
          {"notification without id matches nothing", R"({"jsonrpc":"2.0","result":{}})", nullptr,
           [&](JsonRpcIncoming const& m) { EXPECT_EQ(response(m).id, 0u); }},
          {"string id", R"({"jsonrpc":"2.0","id":"1","result":1})",
           "invalid type: string \"1\", expected u64 at line 1 column 25"},
          {"null id", R"({"id":null})", "invalid type: null, expected u64 at line 1 column 10"},
          {"result and error both", R"({"id":2,"result":5,"error":{"code":-32601,"message":"nope","data":{}}})", nullptr,
           [&](JsonRpcIncoming const& m) {
             // Both members are kept when both arrive, so the choice between them is left to the
             // caller. The error's undeclared "data" is ignored.
             auto const& r = response(m);
             EXPECT_EQ(r.result, nlohmann::json(5));
             ASSERT_TRUE(r.error);
             EXPECT_EQ(r.error->code, -32601);
             EXPECT_EQ(r.error->message, "nope");
           }},
          {"only jsonrpc and id", R"({"jsonrpc":"2.0","id":3})", nullptr,
           [&](JsonRpcIncoming const& m) {
             // A response with neither result nor error still reads; the reader does not demand
             // one of them.
             EXPECT_EQ(response(m).id, 3u);
             EXPECT_FALSE(response(m).result);
             EXPECT_FALSE(response(m).error);
           }},
          {"null result", R"({"id":3,"result":null})", nullptr,
           [&](JsonRpcIncoming const& m) { EXPECT_FALSE(response(m).result); }},
          {"result twice", R"({"id":3,"result":{"a":1},"result":2})", "duplicate field `result` at line 1 column 33"},
          {"result twice, one of them null", R"({"id":3,"result":null,"result":2})",
           "duplicate field `result` at line 1 column 30"},
          {"a result of every kind, after the error", long_result_line, nullptr,
           [&](JsonRpcIncoming const& m) {
             auto const& r = response(m);
             ASSERT_TRUE(r.result);
             // The expected value comes from the library's own parse of the same text, in which
             // the repeated "b" keeps "c".
             EXPECT_EQ(*r.result, nlohmann::json::parse(long_result));
             ASSERT_TRUE(r.error);
             EXPECT_EQ(r.error->message, "e");
           }},
          {"an error of the wrong shape beside a result", R"({"id":3,"result":"x","error":{"code":"1","message":"m"}})",
           "invalid type: string \"1\", expected i32 at line 1 column 40"},
          {"error without code", R"({"id":1,"error":{"message":"m"}})",
           "missing field `code` at line 1 column 31"},
          {"code above i32", R"({"id":1,"error":{"code":2147483648,"message":"m"}})",
           "invalid value: integer `2147483648`, expected i32 at line 1 column 34"},
          {"not an object", R"("x")", "invalid type: string \"x\", expected struct JsonRpcResponse at line 1 column 3"},
          {"more than the line's object", "{\"id\":1} {}", "trailing characters at line 1 column 10"},
          {"a server request carries method, not an answer to our id 1",
           R"({"jsonrpc":"2.0","id":1,"method":"roots/list"})", nullptr,
           [](JsonRpcIncoming const& m) {
             // The presence of "method" decides the kind, not the id. Without that rule this
             // request would be taken for the answer to our own request 1.
             ASSERT_TRUE(std::holds_alternative<JsonRpcServerMessage>(m));
             EXPECT_EQ(std::get<JsonRpcServerMessage>(m).method, "roots/list");
             // The id stays a free JSON value here, whereas a response's id must be a u64.
             EXPECT_EQ(std::get<JsonRpcServerMessage>(m).id, nlohmann::json(1));
           }},
          {"a server notification", R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"p":1}})", nullptr,
           [](JsonRpcIncoming const& m) {
             ASSERT_TRUE(std::holds_alternative<JsonRpcServerMessage>(m));
             // A missing id leaves the member empty instead of 0, so a notification can be told
             // from a request.
             EXPECT_FALSE(std::get<JsonRpcServerMessage>(m).id);
           }},
      },
      [](std::string const& t) { return read_jsonrpc_line(t); });
}

TEST(McpRecords, RequestLines) {
  // Absent params are left out altogether, not written as null, and the line feed that ends the
  // message is part of the returned text.
  EXPECT_EQ(jsonrpc_request_line({"2.0", 1, "tools/list", std::nullopt}),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
  nlohmann::json params;
  // The line feed inside the name must come out as an escape, since a raw one would split the
  // message in two. The name is set first but written after "arguments", because free values sort
  // their keys, while the outer members keep their declared order.
  params["name"] = "读取\n";
  params["arguments"] = nlohmann::json::object();
  EXPECT_EQ(jsonrpc_request_line({"2.0", 7, "tools/call", params}),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"arguments\":{},\"name\":\"读取\\n\"}}\n");
}

TEST(McpRecords, WritersMatchTheOracle) {
  McpStore store;
  // Backslashes, a tab, control characters, quotes and Chinese text sit in values at several
  // depths, so the escaping is compared throughout the record.
  store.mcps["a"] = {"a", "文件服务\n", {"C:\\Tools\\node.exe", {"-y", "tab\there"}, {{"K", "\x01\x1f\"q\""}}},
                     {}, true, false, std::nullopt};
  store.mcps["b"] = {"b", std::nullopt, {"uvx", {}, {}}, {{"TOKEN_NAME", ""}}, false, true, "h1"};
  // The raw literal hands the backslashes to Python untouched, and Python resolves the escapes
  // itself. Its dicts keep the order they are written in, so the keys here must follow the
  // record's declared order. None stands for a member without a value.
  EXPECT_EQ(to_pretty_text(OrderedJson(store)), test::python_dumps(R"py(
{"mcps": {
  "a": {"name": "a", "display_name": "文件服务\n",
        "launch": {"command": "C:\\Tools\\node.exe", "args": ["-y", "tab\there"], "env": {"K": "\x01\x1f\"q\""}},
        "env": {}, "auto_start": True, "is_builtin": False, "market_hash": None},
  "b": {"name": "b", "display_name": None, "launch": {"command": "uvx", "args": [], "env": {}},
        "env": {"TOKEN_NAME": ""}, "auto_start": False, "is_builtin": True, "market_hash": "h1"}}}
)py"));

  // The last number needs more than 32 bits, so a narrowed member would show up in the text.
  McpRuntimeStatus status{"running", true, 4242, 3, {"读取", "b\\c", "d"}, std::nullopt, "line1\nline2", 1700000000123};
  EXPECT_EQ(to_pretty_text(OrderedJson(status)), test::python_dumps(R"py(
{"phase": "running", "ok": True, "pid": 4242, "tools_count": 3, "tools": ["读取", "b\\c", "d"],
 "error": None, "stderr_tail": "line1\nline2", "updated_at": 1700000000123}
)py"));
  // The comparison with Python covers the writer only; reading the text back shows that nothing is
  // lost on the return path.
  auto back = read_json_text<McpRuntimeStatus>(to_pretty_text(OrderedJson(status)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, status);
}

}  // namespace
}  // namespace norvel::common
