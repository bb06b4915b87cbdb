// The published snapshot's pieces: launch types, package names, instance and tool objects.
#include "nats_client/instance_sync.hpp"

#include <gtest/gtest.h>

namespace norvel::cloud {
namespace {

using nlohmann::json;

TEST(LaunchType, FromTheCommandsLastPathComponent) {
  // Both slash kinds split the path and letter case does not matter. The order of the suffixes
  // does: "npx.exe.cmd" loses .cmd, then .exe, and gives "npx", while "npx.cmd.exe" does not come
  // down to "npx" and falls to "command", as the empty command does.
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
  // With no argument left after the flags the answer falls back to "npx". An empty argument is not
  // a flag, so {"", "pkg"} gives "" and the search does not go on to "pkg".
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
  // The first tool has neither description nor schema; the text expected below shows such members
  // left out, not written as null.
  std::vector<ToolDefinition> const tools = {{"now", std::nullopt, std::nullopt},
                                             {"zone", std::string("d"), json{{"type", "object"}}}};
  // Comparing the dumped text also pins the key order and the absence of market_hash. The package
  // member is filled for uvx too, here from its first argument.
  EXPECT_EQ(server_instance("time", config, "running", tools).dump(),
            R"({"launch_type":"uvx","name":"time","npx_package":"mcp-server-time","status":"running","tools":[)"
            R"({"name":"now"},{"description":"d","input_schema":{"type":"object"},"name":"zone"}]})");
  config.market_hash = "h1";
  // The same two tools are passed in each time, so the empty list comes from the status alone.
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
  // Equal sizes, strictly rising names and the registry lookup in the loop together prove that
  // each registered tool is listed exactly once.
  ASSERT_EQ(instance["tools"].size(), registry.size());
  // Starting from the empty string makes the first comparison also reject an empty name.
  std::string previous;
  for (auto const& tool : instance["tools"]) {
    auto const name = tool["name"].get<std::string>();
    EXPECT_LT(previous, name) << "listed in name order";
    previous = name;
    ASSERT_TRUE(registry.count(name)) << name;
    EXPECT_EQ(tool["description"], std::string(registry.at(name)->description())) << name;
    EXPECT_EQ(tool["input_schema"], registry.at(name)->input_schema()) << name;
  }
  // The stopped instance adds nothing to the count, so the sum stays at the registry's size.
  EXPECT_EQ(count_tools(json::array({instance, server_instance("x", {}, "stopped", {})})), registry.size());
}

TEST(Payload, SkillsCarryNoHashAndKeysAreSorted) {
  auto const payload = instances_payload("u1", json::array(), {{"web", "搜索", "/skills/web/SKILL.md"}});
  EXPECT_EQ(payload.dump(),
            R"({"instances":[],"skills":[{"description":"搜索","name":"web","path":"/skills/web/SKILL.md"}],"user_id":"u1"})");
}

// Listings cut to a bound: under it nothing changes; over it the small listings stay whole and
// the large one keeps its tools in order as far as its share goes, passing over one too large,
// and the text never exceeds the bound whatever its tools hold (escapes, other scripts, numbers).
TEST(Payload, ToolListingsAreCutToTheBound) {
  auto tool = [](std::string name, std::string text) {
    // The exponent, the nested array and the null vary how values are written, so a size reckoned
    // from plain text alone would be wrong.
    return json{{"name", std::move(name)}, {"description", std::move(text)},
                {"input_schema", {{"type", "object"}, {"n", -1.5e300}, {"k", {1, true, nullptr}}}}};
  };
  auto payload_of = [&](std::size_t many) {
    json big = json::array();
    // Only t3 is huge, at 50,000 characters. The others hold quotes, a newline and a control
    // character, which grow when escaped: \x01 is one byte in memory and six in the dump.
    for (std::size_t i = 0; i < many; ++i)
      big.push_back(tool("t" + std::to_string(i), i == 3 ? std::string(50'000, 'x') : "带\"引号\"\n\x01 und ü"));
    json small = json::array({tool("a", "one"), tool("b", "two")});
    json instances = json::array({json{{"name", "small"}, {"tools", small}}, json{{"name", "big"}, {"tools", big}},
                                  json{{"name", "none"}, {"tools", json::array()}}});
    return json{{"user_id", "u"}, {"instances", instances}, {"skills", json::array()}};
  };

  auto whole = payload_of(20);
  auto const before = whole.dump();
  // An empty result means no listing was cut; the dump compared next shows that the payload was
  // not touched either.
  EXPECT_TRUE(fit_tool_listings(whole, before.size() + 100).empty());
  EXPECT_EQ(whole.dump(), before);

  for (std::size_t limit : {4'000u, 20'000u, 60'000u, 200'000u}) {
    // At over 100 bytes a tool, 2000 of them plus the 50,000 of t3 exceed even the largest limit,
    // so each round has to cut.
    auto payload = payload_of(2000);
    auto const cuts = fit_tool_listings(payload, limit);
    // Dumped after the cut, so the added tools_omitted member counts against the limit too.
    auto const text = payload.dump();
    EXPECT_LE(text.size(), limit);
    // One entry only: "small" and "none" lose nothing and are not reported. The assertion stops
    // the test before cuts[0] is read from an empty list.
    ASSERT_EQ(cuts.size(), 1u) << limit;
    EXPECT_EQ(cuts[0].server, "big");
    EXPECT_EQ(cuts[0].listed, 2000u);
    auto const& small = payload["instances"][0];
    EXPECT_EQ(small["tools"].size(), 2u);
    EXPECT_FALSE(small.contains("tools_omitted"));
    auto const& big = payload["instances"][1];
    EXPECT_EQ(big["tools_omitted"], cuts[0].omitted);
    // A tool passed over counts as omitted just like the tail: if t0 to t2 and t4 to t9 stay, 9
    // are kept and 1991 omitted.
    EXPECT_EQ(big["tools"].size() + cuts[0].omitted, 2000u);
    ASSERT_GE(big["tools"].size(), 3u) << limit;
    EXPECT_EQ(big["tools"][0]["name"], "t0");
    EXPECT_EQ(big["tools"][2]["name"], "t2");
    // The 50 KB tool fits only the largest bound; the ones after it follow in order either way.
    EXPECT_EQ(big["tools"][3]["name"], limit >= 60'000 ? "t3" : "t4") << limit;
    // Not cut far below what fits: another tool would no longer fit the bound.
    EXPECT_GT(text.size() + 2 * 150, limit - 40 * 2) << limit;
  }
}

}  // namespace
}  // namespace norvel::cloud
