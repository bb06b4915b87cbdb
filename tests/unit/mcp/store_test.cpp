// The configuration store, server folders, status files and launch classification.
#include "mcp/store.hpp"
#include "unit/mcp/mcp_fixture.hpp"

#include <gmock/gmock.h>

namespace norvel::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the store and the per-server files against real files on disk. The fixture's tests write
// through the mcp functions or put raw text in place, then read back through those functions or as
// bytes, so both the round trip and the exact format are pinned. Steps within a test depend on
// their order, since later ones work on the files that earlier ones left. The last test touches no
// files and runs tables of launch commands through the two classification functions.
class StoreTest : public McpTest {};

TEST_F(StoreTest, FirstSaveCreatesTheFolderAndWritesEveryKeyInOrder) {
  // A load before the first save must give an empty store without creating the folder; the next
  // assertion depends on that.
  EXPECT_TRUE(mcp::load_mcp_store().mcps.empty());
  ASSERT_FALSE(fs::exists(config_dir()));
  common::McpConfig c;
  c.name = "time";
  c.launch.command = "uvx";
  c.launch.args = {"mcp-server-time"};
  c.auto_start = true;
  common::McpStore s;
  mcp::mcp_store_upsert(s, c);
  ASSERT_TRUE(mcp::save_mcp_store(s));
  // The whole text is compared, so key order, two-space indent, explicit nulls and the missing
  // final newline are all part of the format.
  EXPECT_EQ(file_text(config_dir() / "mcp_config.json"),
            "{\n  \"mcps\": {\n    \"time\": {\n      \"name\": \"time\",\n      \"display_name\": null,\n"
            "      \"launch\": {\n        \"command\": \"uvx\",\n        \"args\": [\n          \"mcp-server-time\"\n"
            "        ],\n        \"env\": {}\n      },\n      \"env\": {},\n      \"auto_start\": true,\n"
            "      \"is_builtin\": false,\n      \"market_hash\": null\n    }\n  }\n}");
  EXPECT_EQ(mcp::load_mcp_store(), s);
  // The temporary name carries the process id; a successful save must leave no such file behind.
  EXPECT_FALSE(fs::exists(config_dir() / ("mcp_config.tmp." + std::to_string(::getpid()))));
}

TEST_F(StoreTest, UnreadableStoresReadEmptyAndAreSetAsideBeforeTheNextSave) {
  fs::create_directories(config_dir());
  auto const file = config_dir() / "mcp_config.json";
  // In turn: no "mcps" key, an entry that omits most of its keys, text that is not JSON, and bytes
  // that are not UTF-8. One incomplete entry empties the whole store instead of being skipped or
  // filled with defaults.
  for (std::string text : {"{}", R"({"mcps":{"a":{"name":"a","launch":{"command":"x"}}}})", "not json", "\xff\xfe"}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    EXPECT_TRUE(mcp::load_mcp_store().mcps.empty()) << text;
  }
  ASSERT_TRUE(mcp::update_mcp_store([](common::McpStore& s) {
    mcp::mcp_store_upsert(s, McpTest::fake_config("new"));
    return true;
  }));
  EXPECT_EQ(mcp::load_mcp_store().mcps.size(), 1u);
  int aside = 0;
  // Only the loop's last text was on disk when the update ran, so one copy holding exactly those
  // two bytes is expected.
  for (auto const& e : fs::directory_iterator(config_dir()))
    if (e.path().filename().string().starts_with("mcp_config.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(file_text(e.path()), "\xff\xfe");
    }
  EXPECT_EQ(aside, 1);
}

TEST_F(StoreTest, AutoStartIsWrittenOnlyWhenItChanges) {
  store({fake_config("a", {}, false)});
  auto const file = config_dir() / "mcp_config.json";
  auto const before = file_text(file);
  std::ofstream(file, std::ios::trunc) << before << "\n";  // a byte no save of ours writes
  // The returned bool tells whether the name is stored, not whether a write took place: "a"
  // already has the value and gives true, the unknown "b" gives false, and the extra newline
  // survives both.
  EXPECT_EQ(mcp::set_mcp_auto_start("a", false).value(), true);
  EXPECT_EQ(file_text(file), before + "\n");
  EXPECT_EQ(mcp::set_mcp_auto_start("b", true).value(), false);
  EXPECT_EQ(file_text(file), before + "\n");
  EXPECT_EQ(mcp::set_mcp_auto_start("a", true).value(), true);
  EXPECT_TRUE(mcp::load_mcp_store().mcps.at("a").auto_start);
}

TEST_F(StoreTest, ServerFoldersOnlyForPlainNames) {
  // A name must be usable as one plain path component. The explicit length 3 keeps the NUL inside
  // the string; a bare literal would stop there and test the valid name "a".
  for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:", std::string("a\0b", 3), "a\nb",
                                                  "a\rb", "\tb", "a\x1b[2Jb", "a\x7f"})
    EXPECT_FALSE(mcp::mcp_server_dir(bad)) << bad;
  EXPECT_EQ(mcp::mcp_server_dir("srv").value(), server_dir("srv"));
  EXPECT_EQ(mcp::mcp_server_dir("服务 v2").value(), server_dir("服务 v2"));
  EXPECT_EQ(mcp::stderr_log_path(server_dir("srv")).value(), server_dir("srv") / "runtime" / "stderr.log");
  // Without either variable no configuration folder can be determined. Reads then fall back to
  // their empty answers, while a save must report the error because data would be lost.
  env_.clear("XDG_CONFIG_HOME").clear("HOME");
  EXPECT_FALSE(mcp::mcp_server_dir("srv"));
  EXPECT_TRUE(mcp::load_mcp_store().mcps.empty());
  EXPECT_EQ(mcp::save_mcp_store({}).error().message, "Cannot determine config dir");
  EXPECT_EQ(mcp::read_runtime_status("srv"), "not_required");
}

TEST_F(StoreTest, StatusFilesAndTheInstallStatusTheyGive) {
  EXPECT_EQ(mcp::read_runtime_status("srv"), "not_required");
  common::McpRuntimeStatus status{"handshaking", false, 7u, 0, {}, std::string("initialize failed: x"), std::nullopt, 5};
  ASSERT_TRUE(mcp::write_status_json(server_dir("srv"), status));
  EXPECT_EQ(mcp::read_runtime_status("srv"), "failed");
  EXPECT_EQ(file_text(server_dir("srv") / "runtime" / "status.json"),
            "{\n  \"phase\": \"handshaking\",\n  \"ok\": false,\n  \"pid\": 7,\n  \"tools_count\": 0,\n"
            "  \"tools\": [],\n  \"error\": \"initialize failed: x\",\n  \"stderr_tail\": null,\n  \"updated_at\": 5\n}");
  // Only ok changes. The phase is still "handshaking" and the old error is still set, yet the
  // result turns to "installed", so ok outweighs both.
  status.ok = true;
  ASSERT_TRUE(mcp::write_status_json(server_dir("srv"), status));
  EXPECT_EQ(mcp::read_runtime_status("srv"), "installed");
  std::vector<std::string> names;
  // Two writes to the same path must leave just the final file, with no temporary one beside it.
  for (auto const& e : fs::directory_iterator(server_dir("srv") / "runtime")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"status.json"});
  // Valid JSON that lacks the other keys counts like an absent file, even though its ok is true.
  std::ofstream(server_dir("srv") / "runtime" / "status.json", std::ios::trunc) << R"({"phase":"running","ok":true})";
  EXPECT_EQ(mcp::read_runtime_status("srv"), "not_required");
}

TEST_F(StoreTest, ManifestErrorsKeepTheParserText) {
  fs::create_directories(server_dir("m"));
  // The folder exists but holds no manifest, so the system's own error text must come through.
  EXPECT_THAT(mcp::read_mcp_manifest(server_dir("m")).error().message, HasSubstr("No such file or directory"));
  std::ofstream(server_dir("m") / "mcp.json") << R"({"name":"m"})";
  EXPECT_THAT(mcp::read_mcp_manifest(server_dir("m")).error().message, StartsWith("parse mcp.json: missing field `launch`"));
  std::ofstream(server_dir("m") / "mcp.json", std::ios::trunc)
      << R"({"name":"m","launch":{"command":"node","args":["index.js"]},"env_schema":{"K":{"required":true}}})";
  auto m = mcp::read_mcp_manifest(server_dir("m"));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->launch.args, std::vector<std::string>{"index.js"});
  EXPECT_EQ(m->env_schema.at("K")["required"], true);
}

TEST(LaunchClassification, TypesAndIdentifiers) {
  // Folder and letter case are ignored, with either kind of slash. The suffix results fit dropping
  // a final .cmd first and then a final .exe: "npx.exe.cmd" loses both, while "npx.cmd.exe" loses
  // only .exe and stays unknown. A path ending in a slash leaves no name at all.
  std::vector<std::pair<std::string, std::string>> const types = {
      {"npx", "npx"},          {"npx.cmd", "npx"},       {"C:\\Tools\\NPX.CMD", "npx"},
      {"C:\\Program Files\\nodejs\\node.exe", "node"}, {"/usr/bin/node", "node"},
      {"Python3", "python"},   {"python.exe", "python"}, {"py", "python"},
      {"uv", "python"},        {"uvx.exe", "uvx"},       {"uvx.cmd", "uvx"},
      {"npx.exe.cmd", "npx"}, {"npx.cmd.exe", "command"},
      {"deno", "command"},     {"nodejs", "command"},    {"bun", "command"},
      {"C:\\tools\\", "command"},
  };
  for (auto const& [command, type] : types) EXPECT_EQ(mcp::launch_type_of({command, {}, {}}), type) << command;

  struct Case {
    std::vector<std::string> args;
    std::string identifier;
  };
  // The first argument without a leading dash is the identifier, and the command stands in when
  // there is none. An empty argument has no dash, so it is taken as it is and does not fall back
  // to "cmd0".
  std::vector<Case> const ids = {
      {{"-y", "some-server", "--port", "8080"}, "some-server"},
      {{}, "cmd0"},
      {{"-y", "--quiet"}, "cmd0"},
      {{"", "x"}, ""},
  };
  for (auto const& c : ids) EXPECT_EQ(mcp::launch_identifier({"cmd0", c.args, {}}), c.identifier);
}

}  // namespace
}  // namespace norvel::test
