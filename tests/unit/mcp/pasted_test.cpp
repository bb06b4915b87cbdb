// Pasted server configurations: finding entries, describing them, and adding one.
#include "mcp/pasted.hpp"
#include "unit/mcp/mcp_fixture.hpp"

#include <gmock/gmock.h>

namespace norvel::test {
namespace {

using ::testing::StartsWith;

std::string describe(mcp::McpInstallInfo const& i) {
  std::string keys;
  for (auto const& k : i.env_keys) keys += (keys.empty() ? "" : ",") + k;
  return i.name + "|" + i.launch_type + "|" + i.identifier + "|" + (i.requires_install ? "1" : "0") + "|" + keys;
}

TEST(PastedJson, FirstEntryDescribed) {
  struct Case {
    std::string json;
    std::string expected;  // describe() of the result, or the error text
  };
  std::vector<Case> const cases = {
      {R"({"mcpServers":{"b":{"command":"npx"},"a":{"command":"uvx","args":["tool"]}}})", "a|uvx|tool|0|"},
      {R"({"command":"npx","args":["-y","@scope/server-files@latest"]})", "server-files|npx|@scope/server-files@latest|0|"},
      {R"({"fetch":{"command":"node","args":["./dist/index.js"]},"note":"text"})", "fetch|node|./dist/index.js|0|"},
      {R"({"mcpServers":{},"x":{"command":"npx"}})", "Cannot find MCP entry in JSON"},
      {R"({"x":{"command":"deno","args":["-y",5,"pkg"],"env":{"A":"1","B":2}}})", "x|command|pkg|0|A"},
      {R"({"t":{"command":"CMD","args":["/C","uvx","mcp-server-time"]}})", "t|uvx|mcp-server-time|0|"},
      {R"({"t":{"command":"cmd","args":["/c"]}})", "t|command|/c|0|"},
      {R"({"t":{"command":"cmd.exe","args":["/c","npx","p"]}})", "t|command|/c|0|"},
      {R"({"mcpServers":{"s":{"command":5}}})", "Missing 'command' field"},
      {R"({"mcpServers":{"s":"npx"}})", "Missing 'command' field"},
      {R"([{"command":"npx"}])", "Cannot find MCP entry in JSON"},
      {R"({})", "Cannot find MCP entry in JSON"},
  };
  for (auto const& c : cases) {
    auto info = mcp::parse_mcp_json(c.json);
    EXPECT_EQ(info ? describe(*info) : info.error().message, c.expected) << c.json;
  }
  EXPECT_THAT(mcp::parse_mcp_json("{").error().message, StartsWith("Invalid JSON: "));
}

TEST(PastedJson, BatchGivesEveryEntryOrFails) {
  auto all = mcp::parse_mcp_json_batch(R"({"mcpServers":{"b":{"command":"npx","args":["pb"]},"a":{"command":"uvx"}}})");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(describe((*all)[0]), "a|uvx|uvx|0|");
  EXPECT_EQ(describe((*all)[1]), "b|npx|pb|0|");
  EXPECT_EQ(mcp::parse_mcp_json_batch(R"({"mcpServers":{"a":{"command":"x"},"b":{}}})").error().message,
            "Missing 'command' field");
  EXPECT_EQ(mcp::parse_mcp_json_batch(R"({"mcpServers":{}})").error().message, "Cannot find any MCP entries in JSON");
}

TEST(PastedJson, ServerNamesFromPackages) {
  std::vector<std::pair<std::string, std::string>> const cases = {
      {"@scope/server-files@latest", "server-files"}, {"server-fetch", "server-fetch"}, {"org/repo.git", "repo"},
      {"./dist/index.js", "index"}, {"a\\b.py", "a\\b"}, {"@x@1", "x"}, {"@@x", ""}, {"pkg@1.2", "pkg"}, {"///", "///"},
  };
  for (auto const& [id, name] : cases) EXPECT_EQ(mcp::server_name_from_package(id), name) << id;
}

TEST(PastedJson, TheConfigurationAnAdditionStores) {
  auto c = mcp::parse_add_mcp_json("mine", R"({"mcpServers":{"a":{"command":"npx"},"mine":{"command":" npx","args":["p"],"env":{"K":"v"}}}})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->name, "mine");
  EXPECT_EQ(c->launch, (common::McpLaunch{" npx", {"p"}, {}}));
  EXPECT_EQ(c->env, (std::map<std::string, std::string>{{"K", "v"}}));
  EXPECT_TRUE(c->auto_start);
  EXPECT_FALSE(c->is_builtin);
  EXPECT_FALSE(c->display_name);
  EXPECT_FALSE(c->market_hash);
  // An unknown name takes the first entry; a bare entry with "command" wins over "mcpServers".
  EXPECT_EQ(mcp::parse_add_mcp_json("zzz", R"({"mcpServers":{"b":{"command":"B"},"a":{"command":"A"}}})")->launch.command, "A");
  EXPECT_EQ(mcp::parse_add_mcp_json("n", R"({"command":"top","mcpServers":{"n":{"command":"inner"}}})")->launch.command, "top");
  EXPECT_EQ(mcp::parse_add_mcp_json("n", R"({"command":" "})").error().message, "command 不能为空");
  EXPECT_EQ(mcp::parse_add_mcp_json("n", R"({"x":1})").error().message, "Cannot find MCP entry 'n' in JSON");
}

class AddMcpTest : public McpTest {};

TEST_F(AddMcpTest, AddsRegistersStoresAndPublishesWithoutStarting) {
  ASSERT_TRUE(run(mcp::add_mcp_cmd("srv", R"({"command":"python3","args":["x.py"],"env":{"K":"v"}})")));
  auto stored = mcp::load_mcp_store().mcps.at("srv");
  EXPECT_EQ(stored.env.at("K"), "v");
  EXPECT_TRUE(stored.auto_start);
  EXPECT_EQ(with_manager([](mcp::McpManager& m) { return mcp::server_state_map(m); }),
            (std::map<std::string, std::string>{{"srv", "idle"}}));
  EXPECT_TRUE(wait_until([&] { return syncs_->load() == 1; }));
  EXPECT_FALSE(std::filesystem::exists(server_dir("srv")));

  EXPECT_EQ(run(mcp::add_mcp_cmd("srv", "not json")).error().message, "MCP 'srv' already exists");
  // The manager already holds a name the store has lost.
  store({});
  EXPECT_EQ(run(mcp::add_mcp_cmd("srv", R"({"command":"x"})")).error().message, "MCP 'srv' already registered");
  EXPECT_TRUE(mcp::load_mcp_store().mcps.empty());
}

}  // namespace
}  // namespace norvel::test
