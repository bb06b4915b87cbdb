// The published snapshot's pieces: launch types, package names, instance and tool objects.
#include "nats_client/instance_sync.hpp"

#include <gtest/gtest.h>

namespace norvel::cloud {
namespace {

using nlohmann::json;

TEST(LaunchType, FromTheCommandsLastPathComponent) {
  std::vector<std::pair<std::string, std::string>> const cases = {
      {"npx", "npx"},           {"C:\\node\\NPX.CMD", "npx"}, {"/usr/bin/uvx", "uvx"},
      {"node.exe", "node"},     {"python3", "python"},        {"py", "python"},
      {"uv", "python"},         {"Python.exe", "python"},     {"npx.exe.cmd", "npx"},
      {"npx.cmd.exe", "command"}, {"bash", "command"},        {"", "command"},
  };
  for (auto const& [command, type] : cases) EXPECT_EQ(launch_type_of(command), type) << command;
}

TEST(NpxPackage, FirstArgumentThatIsNotAFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {{"-y", "@scope/server", "--port"}, "@scope/server"},
      {{}, "npx"},
      {{"-y", "--quiet"}, "npx"},
      {{"", "pkg"}, ""},
  };
  for (auto const& c : cases) EXPECT_EQ(npx_package_of({"npx", c.args, {}}), c.expected) << c.expected;
}

TEST(ServerInstance, ToolsOnlyWhenRunningAndMarketHashOnlyWhenKnown) {
  common::McpConfig config;
  config.launch = {"uvx", {"mcp-server-time"}, {}};
  std::vector<ToolDefinition> const tools = {{"now", std::nullopt, std::nullopt},
                                             {"zone", std::string("d"), json{{"type", "object"}}}};
  EXPECT_EQ(server_instance("time", config, "running", tools).dump(),
            R"({"launch_type":"uvx","name":"time","npx_package":"mcp-server-time","status":"running","tools":[)"
            R"({"name":"now"},{"description":"d","input_schema":{"type":"object"},"name":"zone"}]})");
  config.market_hash = "h1";
  for (auto status : {"stopped", "installing", "error"}) {
    auto const instance = server_instance("time", config, status, tools);
    EXPECT_EQ(instance["tools"], json::array()) << status;
    EXPECT_EQ(instance["market_hash"], "h1") << status;
    EXPECT_EQ(instance["status"], status);
  }
}

TEST(BuiltinInstance, EveryRegisteredToolWithNameDescriptionAndSchema) {
  auto const& registry = tools::builtin_registry();
  auto const definitions = builtin_tool_definitions(registry);
  auto const instance = builtin_instance(definitions);
  EXPECT_EQ(instance["name"], "__builtin__");
  EXPECT_EQ(instance["launch_type"], "builtin");
  EXPECT_EQ(instance["npx_package"], "__builtin__");
  EXPECT_EQ(instance["status"], "running");
  EXPECT_FALSE(instance.contains("market_hash"));
  ASSERT_EQ(instance["tools"].size(), registry.size());
  std::string previous;
  for (auto const& tool : instance["tools"]) {
    auto const name = tool["name"].get<std::string>();
    EXPECT_LT(previous, name) << "listed in name order";
    previous = name;
    ASSERT_TRUE(registry.count(name)) << name;
    EXPECT_EQ(tool["description"], std::string(registry.at(name)->description())) << name;
    EXPECT_EQ(tool["input_schema"], registry.at(name)->input_schema()) << name;
  }
  EXPECT_EQ(count_tools(json::array({instance, server_instance("x", {}, "stopped", {})})), registry.size());
}

TEST(Payload, SkillsCarryNoHashAndKeysAreSorted) {
  auto const payload = instances_payload("u1", json::array(), {{"web", "搜索", "/skills/web/SKILL.md"}});
  EXPECT_EQ(payload.dump(),
            R"({"instances":[],"skills":[{"description":"搜索","name":"web","path":"/skills/web/SKILL.md"}],"user_id":"u1"})");
}

}  // namespace
}  // namespace norvel::cloud
