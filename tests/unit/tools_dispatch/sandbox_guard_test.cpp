// The sandbox guard: what a flow's security folders do to its registration, its grants and the call.
#include "builtin_tools/sandbox_guard.hpp"

#include "sandbox/flow_sandbox.hpp"
#include "support/log_capture.hpp"
#include "tool_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvel::test {
namespace {

using nlohmann::json;
using sandbox::AceSetupStatus;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stands in for the grant work: it records each request and returns a preset answer, so a test can
// see whether the guard asked, for which flow and folders, and how it reacts. The answer starts as
// CacheHit, which lets the call go on.
class FakeGrants final : public sandbox::FlowAceGrants {
 public:
  Result<AceSetupStatus> ensure_flow_aces(std::string const& flow_id,
                                          std::vector<common::FolderAceConfig> const& folders) override {
    calls.push_back({flow_id, folders});
    return answer;
  }
  Result<AceSetupStatus> answer = AceSetupStatus::CacheHit;
  std::vector<std::pair<std::string, std::vector<common::FolderAceConfig>>> calls;
};

// The grants object and the event sink are process-wide, so they are installed before each test
// and taken out after it. The flow registry is not cleared here; the tests stay apart by each
// using flow ids of their own.
class SandboxGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grants = std::make_shared<FakeGrants>();
    sandbox::set_flow_ace_grants(grants);
    // The sink captures this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    sandbox::set_sandbox_event_sink([this](std::string_view name, json payload) -> Result<void> {
      events.emplace_back(std::string(name), std::move(payload));
      return ok();
    });
    // Both folders exist, but the files the tests name in them are never created, so the guard has
    // to judge paths that do not exist yet.
    fs::create_directories(root() / "allowed");
    fs::create_directories(root() / "outside");
  }
  void TearDown() override {
    sandbox::set_flow_ace_grants(nullptr);
    sandbox::set_sandbox_event_sink(nullptr);
  }
  fs::path const& root() const { return scratch.path(); }
  std::string p(std::string const& rel) const { return (root() / rel).string(); }

  // One call of the guard with the members the platform would send.
  tools::Refusal guard(std::string const& tool, json args, std::optional<std::string> flow,
                       std::optional<std::string> dirs) {
    // A nullopt leaves the member out altogether, while an empty string is sent as such; the tests
    // need both. The returned refusal is empty when the call may go on and holds the message
    // otherwise.
    if (flow) args["_SYS_FLOW_ID"] = *flow;
    if (dirs) args["_SYS_SECURITY_DIRS"] = *dirs;
    return tools::check_security_dirs(tool, tools::read_system_params(args), args);
  }
  std::string allowed_list() const {
    // The list travels as JSON text inside a string member, hence the dump(). It leaves out read,
    // which then counts as granted.
    return json::array({{{"path", p("allowed")}, {"write", true}, {"is_workdir", true}}}).dump();
  }
  bool registered(std::string const& flow) {
    return sandbox::flow_sandbox_registry().with_lock([&](auto& map) { return map.count(flow) == 1; });
  }

  ScratchDir scratch;
  std::shared_ptr<FakeGrants> grants;
  std::vector<std::pair<std::string, json>> events;
};

TEST_F(SandboxGuardTest, RegistersTheFlowAndChecksTheCall) {
  json outside = {{"path", p("outside/a.txt")}};
  EXPECT_THAT(guard("read_file", outside, "flow-a", allowed_list()).value_or(""), StartsWith("[路径约束]"));
  EXPECT_TRUE(registered("flow-a"));
  EXPECT_FALSE(guard("read_file", {{"path", p("allowed/a.txt")}}, "flow-a", allowed_list()));
  // One request per guarded call, the refused one included: asking for grants does not depend on
  // how the path check ends.
  ASSERT_EQ(grants->calls.size(), 2u);
  EXPECT_EQ(grants->calls[0].first, "flow-a");
  // The mask combines 0x80000000 for read, granted by default, with 0x40000000 for write.
  EXPECT_EQ(grants->calls[0].second,
            (std::vector<common::FolderAceConfig>{{p("allowed"), 0xC0000000u}}));

  // Without a flow id nothing is registered and nothing is checked.
  EXPECT_FALSE(guard("read_file", outside, std::nullopt, allowed_list()));
  EXPECT_FALSE(guard("read_file", outside, "", allowed_list()));
  EXPECT_EQ(grants->calls.size(), 2u);

  // A flow id that differs in letter case is another flow.
  EXPECT_FALSE(registered("FLOW-A"));
  // Sending no list drops an entry, but only under the exact id given, so flow-a must still be
  // registered afterwards.
  EXPECT_FALSE(guard("read_file", outside, "FLOW-A", std::nullopt));
  EXPECT_TRUE(registered("flow-a"));

  // No list, or an empty one, drops the registration and the check with it.
  EXPECT_FALSE(guard("read_file", outside, "flow-a", "[]"));
  EXPECT_FALSE(registered("flow-a"));
  EXPECT_THAT(guard("read_file", outside, "flow-a", allowed_list()).value_or(""), StartsWith("[路径约束]"));
  EXPECT_FALSE(guard("read_file", outside, "flow-a", std::nullopt));
  EXPECT_FALSE(registered("flow-a"));
}

TEST_F(SandboxGuardTest, AListThatDoesNotReadRefusesTheCallAndKeepsTheOldEntry) {
  // Creates the entry that has to survive the bad lists. The single grant request counted at the
  // end comes from this call, so none of the unreadable lists led to another.
  ASSERT_THAT(guard("read_file", {{"path", p("outside/a")}}, "flow-b", allowed_list()).value_or(""),
              StartsWith("[路径约束]"));
  struct Case {
    std::string text;
    std::string message_part;
  };
  std::vector<Case> const cases = {
      {R"({"path":"/x"})", "invalid type"},
      {R"([{"read":true}])", "missing field `path`"},
      {R"([{"path":"/x","read":1}])", "invalid type"},
      {R"([{"path":"/x"}] x)", "trailing characters"},
  };
  for (auto const& c : cases) {
    // A fresh capture for each row keeps a log line of an earlier row from satisfying this one.
    LogCapture log;
    // The path lies inside the allowed folder, so a refusal can only be due to the list. The
    // "(passed)" text makes a call that wrongly went through visible in the failure output.
    auto refusal = guard("read_file", {{"path", p("allowed/a")}}, "flow-b", c.text).value_or("(passed)");
    EXPECT_THAT(refusal, StartsWith("安全目录配置解析失败，拒绝执行: ")) << c.text;
    EXPECT_THAT(refusal, HasSubstr(c.message_part)) << c.text;
    EXPECT_TRUE(log.contains("[SANDBOX] call_tool: security_dirs_json 解析失败，拒绝执行工具 tool=read_file flow_id=flow-b err="))
        << log.joined();
  }
  EXPECT_TRUE(registered("flow-b"));
  EXPECT_EQ(grants->calls.size(), 1u);
}

TEST_F(SandboxGuardTest, AWorkFolderThatCannotBeCreatedRefusesTheCall) {
  // A plain file in the parent's place makes creating the folder fail whatever the user's
  // permissions are, so the test also holds for root.
  write_text(root() / "plain_file", "x");
  auto const bad = p("plain_file/work");
  auto const list = json::array({{{"path", bad}, {"write", true}, {"is_workdir", true}}}).dump();
  // The target is outside the list too, yet the message must be about the work folder: that
  // failure is reported instead of the path refusal, and before anything is registered or granted.
  auto refusal = guard("read_file", {{"path", p("outside/a")}}, "flow-c", list).value_or("(passed)");
  EXPECT_THAT(refusal, StartsWith("沙箱初始化失败: 无法创建工作目录 " + bad + ": "));
  EXPECT_FALSE(registered("flow-c"));
  EXPECT_TRUE(grants->calls.empty());

  // A missing work folder is created with its parents and the call goes on.
  auto const fresh = p("new/parent/work");
  auto const ok_list = json::array({{{"path", fresh}, {"write", true}, {"is_workdir", true}}}).dump();
  EXPECT_FALSE(guard("read_file", {{"path", fresh + "/a.txt"}}, "flow-c", ok_list));
  EXPECT_TRUE(fs::is_directory(fresh));
}

TEST_F(SandboxGuardTest, GrantsStillBeingWrittenHoldTheCallBack) {
  grants->answer = AceSetupStatus::InProgress;
  // The refusal is exactly this marker, with no text around it, so the comparison is for equality
  // and not for a prefix.
  EXPECT_EQ(guard("read_file", {{"path", p("allowed/a")}}, "flow-d", allowed_list()), "ACE_SETUP_IN_PROGRESS");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "ace-started");
  // The workdir member carries "flow:" plus the flow id, not a folder path.
  EXPECT_EQ(events[0].second.dump(), R"({"flow_id":"flow-d","workdir":"flow:flow-d"})");

  grants->answer = AceSetupStatus::Completed;
  EXPECT_FALSE(guard("read_file", {{"path", p("allowed/a")}}, "flow-d", allowed_list()));

  // A grant task that cannot be started is logged and the call goes on under the path check.
  grants->answer = fail(std::string("创建 AppContainer 配置失败"));
  LogCapture log;
  EXPECT_FALSE(guard("read_file", {{"path", p("allowed/a")}}, "flow-d", allowed_list()));
  EXPECT_TRUE(log.contains("[SANDBOX] ensure_flow_aces_for_call failed: 创建 AppContainer 配置失败"));
  // Still the one event from the first call: neither a completed nor a failed grant sends another.
  EXPECT_EQ(events.size(), 1u);

  // Folders without any right are registered and checked, but nothing is granted.
  auto const calls = grants->calls.size();
  // Read is switched off and nothing else is on, so no mask results and no request is made. The
  // folder stays in the list without the read right, which is why even a path inside it is
  // refused.
  auto const no_rights = json::array({{{"path", p("allowed")}, {"read", false}}}).dump();
  EXPECT_THAT(guard("read_file", {{"path", p("allowed/a")}}, "flow-d", no_rights).value_or(""), StartsWith("[路径约束]"));
  EXPECT_EQ(grants->calls.size(), calls);
}

TEST_F(SandboxGuardTest, WithoutGrantWorkInstalledTheCallGoesOnChecked) {
  // With nothing installed the guard behaves as for a failed grant: it logs and goes on, while the
  // path check still refuses the outside path.
  sandbox::set_flow_ace_grants(nullptr);
  LogCapture log;
  EXPECT_FALSE(guard("read_file", {{"path", p("allowed/a")}}, "flow-e", allowed_list()));
  EXPECT_TRUE(log.contains("[SANDBOX] ensure_flow_aces_for_call failed: "));
  EXPECT_TRUE(guard("read_file", {{"path", p("outside/a")}}, "flow-e", allowed_list()));
}

TEST_F(SandboxGuardTest, AnEntryWithOnlyAWorkFolderUsesTheWorkFolderCheck) {
  auto& registry = sandbox::flow_sandbox_registry();
  // Written straight into the registry, past the guard. With an empty folder list only the work
  // folder is known, and then read_file may go outside it while edit_file may not.
  registry.put("flow-f", {root() / "allowed", {}});
  EXPECT_FALSE(sandbox::lookup_flow_sandbox("flow-f", "read_file", {{"path", p("outside/a")}}));
  EXPECT_THAT(sandbox::lookup_flow_sandbox("flow-f", "edit_file", {{"file_path", p("outside/a")}}).value_or(""),
              StartsWith("[路径约束] 目标路径不在允许的工作目录内。"));
  // This helper builds an entry that has folder rights, so from here on read_file is checked as
  // well and the message names the missing right.
  registry.put("flow-f", sandbox::workdir_permission(root() / "allowed"));
  EXPECT_THAT(sandbox::lookup_flow_sandbox("flow-f", "read_file", {{"path", p("outside/a")}}).value_or(""),
              StartsWith("[路径约束] 目标路径不在允许的目录内（需要 read 权限）"));
  registry.remove("flow-f");
  EXPECT_FALSE(sandbox::lookup_flow_sandbox("flow-f", "edit_file", {{"file_path", p("outside/a")}}));
}

TEST(FlowSandboxEntry, WorkFolderIsTheMarkedThenTheWritableThenTheFirstFolder) {
  using common::FolderPermission;
  struct Case {
    std::vector<FolderPermission> folders;
    std::string work_dir;
  };
  // In the first row the marked /c beats /b, although /b is writable and comes earlier. The second
  // marks none, so the first writable folder, /b, wins over /c. The third has no writable folder
  // and falls back to /a.
  std::vector<Case> const cases = {
      {{{"/a"}, {"/b", true, true}, {"/c", true, false, false, true}}, "/c"},
      {{{"/a"}, {"/b", true, true}, {"/c", true, true}}, "/b"},
      {{{"/a"}, {"/b"}}, "/a"},
  };
  for (auto const& c : cases) {
    auto entry = sandbox::flow_sandbox_entry_from_folders(c.folders);
    EXPECT_EQ(entry.work_dir, c.work_dir);
    EXPECT_EQ(entry.folders, c.folders);
  }
}

// Read counts as granted unless it is the boolean false, so "no" still yields 0x80000000. That
// differs from the guard, which refuses a whole list over a read of 1. An element without a string
// path, or with no right left, gives no mask.
TEST(FolderPermissionMask, ReadsEachElementLeniently) {
  struct Case {
    json item;
    std::optional<std::uint32_t> mask;
  };
  std::vector<Case> const cases = {
      {{{"path", "/a"}}, 0x80000000u},
      {{{"path", "/a"}, {"write", true}}, 0xC0000000u},
      {{{"path", "/a"}, {"read", false}, {"execute", true}}, 0x20000000u},
      {{{"path", "/a"}, {"read", false}}, std::nullopt},
      {{{"path", "/a"}, {"read", "no"}}, 0x80000000u},  // not a boolean: absent
      {{{"path", 5}}, std::nullopt},
      {"/a", std::nullopt},
  };
  for (auto const& c : cases) {
    auto cfg = sandbox::folder_permission_mask(c.item);
    EXPECT_EQ(cfg ? std::optional<std::uint32_t>(cfg->access_mask) : std::nullopt, c.mask) << c.item.dump();
  }
}

}  // namespace
}  // namespace norvel::test
