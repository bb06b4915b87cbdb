// The registry of the ten built-in tools and the contract each tool shows the calling agent.
#include "builtin_tools/registry.hpp"

#include "builtin_tools/dispatch.hpp"
#include "ht_integration/pty_backend/pty_session.hpp"
#include "ht_integration/session_manager.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tool_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace norvel::test {
namespace {

using nlohmann::json;

// Callers look a tool up by its key, while the tool reports its own name(), so the two must agree
// for every entry.
TEST(BuiltinRegistry, HoldsTheTenToolsEachUnderItsOwnName) {
  auto const& reg = tools::builtin_registry();
  std::vector<std::string> names;
  for (auto const& [name, tool] : reg) {
    EXPECT_EQ(name, tool->name());
    names.push_back(name);
  }
  // Sorting makes the check independent of the registry's iteration order. Comparing the full list
  // catches an extra tool as well as a lost one.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ask_about_images", "edit_file", "grep_glob", "ht_execute_command",
                                             "ht_send_input", "ht_view_output", "read_file", "read_image",
                                             "send_file_to_chat", "write_or_append_file"}));
}

TEST(BuiltinRegistry, NamesMatchExactly) {
  EXPECT_TRUE(tools::is_builtin_tool("read_file"));
  // Lookup neither trims blanks nor folds case, and a hyphen does not stand for an underscore, so
  // each near miss counts as unknown.
  for (auto name : {"Read_file", "read_file ", " read_file", "READ_FILE", "read-file", ""})
    EXPECT_FALSE(tools::is_builtin_tool(name)) << '"' << name << '"';
  // An unknown name gives a null pointer rather than an exception, so a caller has to test the
  // result before using it.
  EXPECT_EQ(tools::find_builtin_tool("nope"), nullptr);
}

TEST(BuiltinRegistry, ConcurrentFirstUsersShareOneRegistry) {
  std::vector<tools::BuiltinRegistry const*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the vector needs no lock. The slots are read after
  // every thread has been joined, and equal addresses then show that all eight got the same
  // registry.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &tools::builtin_registry(); });
  for (auto& t : threads) t.join();
  for (auto const* r : seen) EXPECT_EQ(r, seen.front());
}

// Sizes are counted in UTF-8 bytes, not characters: one common Chinese character adds three, so
// swapping a full-width mark for an ASCII one changes the total even though the text looks almost
// the same.
TEST(BuiltinTools, DescriptionsKeepTheirExactBytes) {
  struct Case {
    char const* tool;
    std::size_t bytes;
    std::size_t line_feeds;
  };
  // Byte lengths the calling agents rely on; a changed punctuation mark or space shows here.
  Case const cases[] = {
      {"read_file", 196, 0},         {"send_file_to_chat", 118, 0}, {"read_image", 140, 0},
      {"ask_about_images", 268, 2},  {"grep_glob", 1870, 21},
  };
  for (auto const& c : cases) {
    auto tool = tools::find_builtin_tool(c.tool);
    ASSERT_NE(tool, nullptr) << c.tool;
    auto const d = tool->description();
    EXPECT_EQ(d.size(), c.bytes) << c.tool;
    // std::count returns a signed number, hence the cast of the expected value.
    EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), static_cast<long>(c.line_feeds)) << c.tool;
    EXPECT_EQ(d.find('\r'), std::string_view::npos) << c.tool;
    EXPECT_NE(d.back(), '\n') << c.tool;
  }
  auto const edit = tools::find_builtin_tool("edit_file")->description();
  EXPECT_EQ(std::count(edit.begin(), edit.end(), '\n'), 5);
  // The quotes inside this phrase are plain ASCII ones; a typographic pair in the description
  // would make the search fail.
  EXPECT_NE(edit.find("等\"看似成功实则丢失\"的静默故障"), std::string_view::npos);
}

// The loop covers whatever the registry holds, so a newly registered tool is checked without a
// change here. A missing key makes at() throw, which also fails the test.
TEST(BuiltinTools, SchemasDescribeEveryArgumentTheyRequire) {
  for (auto const& [name, tool] : tools::builtin_registry()) {
    auto const schema = tool->input_schema();
    ASSERT_EQ(schema.at("type"), "object") << name;
    auto const& props = schema.at("properties");
    // With no properties the argument loop below would have nothing to look at and would pass, so
    // an empty set is a failure of its own.
    ASSERT_FALSE(props.empty()) << name;
    for (auto const& required : schema.at("required")) EXPECT_TRUE(props.contains(required)) << name;
    for (auto const& [arg, prop] : props.items()) {
      EXPECT_TRUE(prop.at("type").is_string()) << name << "." << arg;
      EXPECT_FALSE(prop.at("description").get<std::string>().empty()) << name << "." << arg;
    }
  }
}

TEST(BuiltinTools, SchemaFieldsTheAgentsSee) {
  auto schema = [](char const* tool) { return tools::find_builtin_tool(tool)->input_schema(); };
  // A free value: properties, required, type, and inside each property description before type.
  EXPECT_THAT(schema("edit_file").dump(),
              ::testing::AllOf(::testing::StartsWith(R"({"properties":{"diff":{"description":"search-replace 块格式)"),
                               ::testing::EndsWith(R"("type":"number"}},"required":["file_path","diff"],"type":"object"})")));
  EXPECT_EQ(schema("edit_file").at("required"), json::array({"file_path", "diff"}));
  EXPECT_EQ(schema("write_or_append_file").at("properties").at("append").at("default"), false);
  EXPECT_EQ(schema("read_file").at("properties").at("range").at("examples"), json::array({"head", "tail", "100-200"}));
  EXPECT_EQ(schema("ht_view_output").at("properties").at("range").at("default"), "tail");

  auto const image_refs = schema("read_image").at("properties").at("image_refs");
  EXPECT_EQ(image_refs.at("description").get<std::string>().size(), 138u);
  EXPECT_EQ(image_refs.at("items"), json({{"type", "string"}}));
  EXPECT_EQ(image_refs.at("minItems"), 1);
  EXPECT_EQ(image_refs.at("maxItems"), 10);
  EXPECT_EQ(schema("ask_about_images").at("required"), json::array({"image_refs", "question"}));
  EXPECT_EQ(schema("read_image").at("required"), json::array({"image_refs"}));
  EXPECT_EQ(schema("send_file_to_chat").at("properties").at("caption").at("description").get<std::string>().size(),
            68u);
  // Only the fixed start and end are compared; the text after "Linux " is left open.
  EXPECT_THAT(schema("ht_execute_command").at("properties").at("command").at("description").get<std::string>(),
              ::testing::AllOf(::testing::StartsWith("要执行的命令。当前系统: Linux "), ::testing::EndsWith("。")));
}

// As the router runs a built-in: on the runtime's blocking pool, where the terminal may block.
boost::asio::awaitable<Result<json>> dispatch_on_pool(runtime::Runtime& rt, std::string tool, json args) {
  // The lambda owns the name and the arguments because it runs later on a pool thread. Awaiting it
  // hands the tool's Result back to the coroutine.
  auto job = [tool = std::move(tool), args = std::move(args)] { return tools::dispatch_builtin_tool(tool, args); };
  co_return co_await rt.blocking().run(std::move(job));
}

TEST(BuiltinTools, TerminalToolsRunTheirBodies) {
  // Declared before the runtime and therefore destroyed after it, so the configuration folder
  // stays in place for as long as the runtime lives.
  ConfigFolder cfg;
  runtime::Runtime rt(runtime::Runtime::Options{});
  auto call = [&](std::string tool, json args) {
    // Two layers can fail here: the outcome tells whether the task delivered a value, and the
    // Result inside tells whether the tool succeeded. A tool error, such as the unknown session
    // below, still passes this check.
    auto outcome = runtime::spawn(rt, "tool", dispatch_on_pool(rt, std::move(tool), std::move(args))).wait();
    EXPECT_TRUE(outcome.has_value());
    return std::move(*outcome);
  };
  auto result = call("ht_execute_command", {{"command", "echo from-the-terminal"}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_THAT(result->at("content")[0].at("text").get<std::string>(), ::testing::HasSubstr("from-the-terminal"));

  auto missing = call("ht_view_output", {{"ht_session_id", "no-such-session"}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, ::testing::StartsWith("读取会话输出失败: "));

  // The session's shell outlives the call; its threads must end before the process does.
  runtime::spawn(rt, "end-sessions", terminal::SessionManager::global()->kill_all_sessions()).wait();
  EXPECT_TRUE(terminal::wait_for_session_threads(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace norvel::test
