// A flow's folders granted with their own rights, changes of the list, clean-up, and the per-call
// guard over the real grant work.
#include "sandbox_fixture.hpp"

#include "sandbox/flow_grants.hpp"
#include "sandbox/launch.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>

namespace norvel::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using common::FolderAceConfig;
using Status = sandbox::AceSetup::Status;

class FlowGrantsTest : public SandboxTest {
 protected:
  SidBytes flow_sid(std::string const& flow) { return *sandbox::ensure_profile(sandbox::flow_profile_name(flow)); }
  std::optional<sandbox::FlowAceEntry> entry(std::string const& flow) {
    return sandbox::with_ace_store([&](sandbox::AceStore& s) -> std::optional<sandbox::FlowAceEntry> {
      auto it = s.flow_aces.find(flow);
      if (it == s.flow_aces.end()) return std::nullopt;
      return it->second;
    });
  }
  std::shared_ptr<sandbox::AceTaskProgress> grant(std::string const& flow, std::vector<FolderAceConfig> const& folders,
                                                  Status expected = Status::InProgress) {
    auto setup = sandbox::ensure_flow_aces(flow, folders);
    EXPECT_TRUE(setup);
    if (!setup) return nullptr;
    EXPECT_EQ(setup->status, expected);
    if (setup->task) {
      EXPECT_TRUE(wait_done(setup->task));
    }
    return setup->task;
  }
};

TEST_F(FlowGrantsTest, FoldersGetTheirOwnRightsAndTheListIsRecorded) {
  fs::path const docs = make_tree("docs", 2, 0);
  fs::path const out = make_tree("out", 0, 0);
  std::string const missing = (root() / "missing").string();
  std::vector<FolderAceConfig> const folders{{docs.string(), sandbox::kGenericRead},
                                             {missing, sandbox::kGenericRead},
                                             {out.string(), sandbox::kGenericRead | sandbox::kGenericWrite}};
  auto task = grant("flow-1", folders);
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->error());
  EXPECT_EQ(task->key, "flow:flow-1");
  EXPECT_EQ(task->total.load(), 4u);
  SidBytes const sid = flow_sid("flow-1");
  EXPECT_EQ(acl->granted(docs / "f1", sid), sandbox::kGenericRead);
  EXPECT_EQ(acl->granted(out, sid), sandbox::kGenericRead | sandbox::kGenericWrite);
  auto const lines = task->dirs();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (sandbox::DirAceProgress{docs.string(), "done", 3, 3, std::nullopt}));
  EXPECT_EQ(lines[1], (sandbox::DirAceProgress{missing, "skipped", 0, 0, std::nullopt}));
  EXPECT_EQ(lines[2], (sandbox::DirAceProgress{out.string(), "done", 1, 1, std::nullopt}));
  auto const recorded = entry("flow-1");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->folders, folders);
  EXPECT_EQ(recorded->total_file_count, 4u);
  EXPECT_EQ(recorded->profile_name, sandbox::flow_profile_name("flow-1"));
  EXPECT_THAT(acl->thread_names(), Contains("ace-flow-flow-1"));

  LogCapture log;
  EXPECT_FALSE(grant("flow-1", folders, Status::CacheHit));
  EXPECT_THAT(log.lines(), Contains("[ACE_MANAGER] flow cache hit: flow_id=flow-1"));
}

TEST_F(FlowGrantsTest, ChangedListsRevokeFoldersThatLeftAndKeepTheRest) {
  fs::path const a = make_tree("a", 1, 0);
  fs::path const b = make_tree("b", 1, 0);
  SidBytes const sid = flow_sid("flow-2");
  ASSERT_TRUE(grant("flow-2", {{a.string(), sandbox::kGenericRead}, {b.string(), sandbox::kGenericRead}}));
  ASSERT_TRUE(wait_gone("flow:flow-2"));
  // Same folders in another order: no cache hit, nothing to revoke.
  auto reordered = sandbox::ensure_flow_aces("flow-2", {{b.string(), sandbox::kGenericRead}, {a.string(), sandbox::kGenericRead}});
  ASSERT_TRUE(reordered && reordered->status == Status::InProgress);
  ASSERT_EQ(reordered->task->dirs().size(), 2u);
  ASSERT_TRUE(wait_done(reordered->task));
  ASSERT_TRUE(wait_gone("flow:flow-2"));

  LogCapture log;
  auto dropped = sandbox::ensure_flow_aces("flow-2", {{b.string(), sandbox::kGenericRead}});
  ASSERT_TRUE(dropped && dropped->status == Status::InProgress);
  ASSERT_TRUE(wait_done(dropped->task));
  EXPECT_THAT(log.lines(), Contains("[ACE_MANAGER] Removing ACE from old dir: " + a.string()));
  EXPECT_FALSE(sandbox::has_ace_for_sid(a, sid));
  EXPECT_FALSE(sandbox::has_ace_for_sid(a / "f0", sid));
  EXPECT_TRUE(sandbox::has_ace_for_sid(b / "f0", sid));
  ASSERT_EQ(dropped->task->dirs().size(), 1u);
  EXPECT_EQ(entry("flow-2")->folders.size(), 1u);
}

TEST_F(FlowGrantsTest, CancelDuringTheGrantLeavesTheStoreAndAFailedFolderKeepsTheOldEntry) {
  fs::path const a = make_tree("a", 3, 0);
  acl->hold_at("f1");
  auto setup = sandbox::ensure_flow_aces("flow-3", {{a.string(), sandbox::kGenericRead}});
  ASSERT_TRUE(setup && setup->status == Status::InProgress);
  ASSERT_TRUE(acl->wait_held());
  auto again = sandbox::ensure_flow_aces("flow-3", {{a.string(), sandbox::kGenericRead}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->task, setup->task);
  EXPECT_TRUE(sandbox::cancel_ace_task("flow:flow-3"));
  acl->open();
  ASSERT_TRUE(wait_done(setup->task));
  EXPECT_EQ(setup->task->error(), "已取消");
  EXPECT_EQ(setup->task->dirs().at(0).status, "setting");
  EXPECT_FALSE(entry("flow-3"));

  fs::path const b = make_tree("b", 1, 0);
  acl->fail_for("b");
  LogCapture log;
  auto failed = grant("flow-3", {{a.string(), sandbox::kGenericRead}, {b.string(), sandbox::kGenericRead}});
  ASSERT_TRUE(failed && failed->error());
  EXPECT_THAT(*failed->error(), HasSubstr("ACE 设置失败: scripted failure for '" + b.string() + "'"));
  EXPECT_EQ(failed->dirs().at(0).status, "done");
  EXPECT_EQ(failed->dirs().at(1).status, "error");
  EXPECT_EQ(failed->dirs().at(1).warning, failed->error());
  EXPECT_FALSE(entry("flow-3"));
  EXPECT_THAT(log.joined(), HasSubstr("[ACE_MANAGER] Flow task failed: flow_id=flow-3, ACE 设置失败: "));
}

TEST_F(FlowGrantsTest, CleanUpRevokesDeletesTheProfileAndForgetsTheFlow) {
  fs::path const a = make_tree("a", 1, 0);
  SidBytes const sid = flow_sid("flow-4");
  ASSERT_TRUE(grant("flow-4", {{a.string(), sandbox::kGenericRead | sandbox::kGenericExecute}}));
  LogCapture log;
  auto cleanup = sandbox::start_flow_cleanup("flow-4");
  ASSERT_TRUE(cleanup);
  ASSERT_TRUE(wait_done(*cleanup));
  EXPECT_FALSE((*cleanup)->error());
  EXPECT_TRUE((*cleanup)->dirs().empty());
  EXPECT_FALSE(sandbox::has_ace_for_sid(a, sid));
  EXPECT_FALSE(entry("flow-4"));
  EXPECT_THAT(log.lines(), Contains("[APPCONTAINER] Deleted flow profile: " + sandbox::flow_profile_name("flow-4") +
                                    " (flow=flow-4)"));

  // A flow without a stored entry: nothing revoked, no profile deleted, still saved and logged.
  LogCapture second;
  auto none = sandbox::start_flow_cleanup("flow-unknown");
  ASSERT_TRUE(none && wait_done(*none));
  EXPECT_THAT(second.joined(), HasSubstr("[ACE_MANAGER] Cleanup task done: flow_id=flow-unknown in "));
  EXPECT_THAT(second.joined(), ::testing::Not(HasSubstr("Deleted flow profile")));
}

TEST_F(FlowGrantsTest, CleanUpAskedWhileTheGrantRunsReportsTheGrant) {
  fs::path const a = make_tree("a", 2, 0);
  acl->hold_at("f0");
  auto setup = sandbox::ensure_flow_aces("flow-5", {{a.string(), sandbox::kGenericRead}});
  ASSERT_TRUE(setup && acl->wait_held());
  auto cleanup = sandbox::start_flow_cleanup("flow-5");
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(*cleanup, setup->task);
  acl->open();
  ASSERT_TRUE(wait_done(setup->task));
}

// Rights a request takes away leave the record at once, before any task runs and however soon
// after the last one; rights it adds come with its own task, for which a task that ended moments
// ago does not stand in. Entries on disk are replaced, never kept with their old rights.
TEST_F(FlowGrantsTest, ChangedRightsAreRecordedAtOnceAndGrantedAnew) {
  // Finished records are kept long enough for the steps below on a loaded machine.
  sandbox::set_sandbox_timings({std::chrono::seconds(30), std::chrono::milliseconds(20)});
  fs::path const a = make_tree("a", 1, 0);
  fs::path const b = make_tree("b", 1, 0);
  SidBytes const sid = flow_sid("flow-r");
  auto const rw = sandbox::kGenericRead | sandbox::kGenericWrite;
  auto const r = sandbox::kGenericRead;
  ASSERT_TRUE(grant("flow-r", {{a.string(), rw}, {b.string(), rw}}));
  ASSERT_TRUE(sandbox::get_progress_entry("flow:flow-r"));  // the finished record is still kept

  acl->hold_at("f0");
  auto narrowed = sandbox::ensure_flow_aces("flow-r", {{a.string(), r}});
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->status, Status::InProgress);
  EXPECT_EQ(entry("flow-r")->folders, (std::vector<FolderAceConfig>{{a.string(), r}}));
  ASSERT_TRUE(acl->wait_held());
  acl->open();
  ASSERT_TRUE(wait_done(narrowed->task));
  EXPECT_EQ(acl->granted(a, sid), r);
  EXPECT_EQ(acl->granted(a / "f0", sid), r);
  EXPECT_FALSE(sandbox::has_ace_for_sid(b, sid));

  // Widening: the record keeps the narrower rights until the task has granted the wider ones.
  acl->hold_at("f0");
  auto widened = sandbox::ensure_flow_aces("flow-r", {{a.string(), rw}});
  ASSERT_TRUE(widened);
  EXPECT_EQ(widened->status, Status::InProgress);
  ASSERT_TRUE(acl->wait_held());
  EXPECT_EQ(entry("flow-r")->folders, (std::vector<FolderAceConfig>{{a.string(), r}}));
  acl->open();
  ASSERT_TRUE(wait_done(widened->task));
  EXPECT_EQ(entry("flow-r")->folders, (std::vector<FolderAceConfig>{{a.string(), rw}}));
  EXPECT_EQ(acl->granted(a / "f0", sid), rw);

  // The same request again while that record is kept, with the grant gone from disk: the task
  // that just granted it stands for it.
  ASSERT_TRUE(sandbox::revoke_ace(a, sid));
  auto again = sandbox::ensure_flow_aces("flow-r", {{a.string(), rw}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, Status::Completed);
}

// A task that began before a narrowing does not write its wider rights over it; the flow's shell
// meanwhile gets only what the record and the flow's latest call both give.
TEST_F(FlowGrantsTest, ANarrowingWinsOverATaskThatStartedBeforeIt) {
  fs::path const a = make_tree("a", 1, 0);
  fs::path const b = make_tree("b", 1, 0);
  auto const rw = sandbox::kGenericRead | sandbox::kGenericWrite;
  auto const r = sandbox::kGenericRead;
  ASSERT_TRUE(grant("flow-w", {{a.string(), rw}, {b.string(), r}}));
  acl->hold_at("f0");
  // Wider for b: a task starts and is held.
  auto wider = sandbox::ensure_flow_aces("flow-w", {{a.string(), rw}, {b.string(), rw}});
  ASSERT_TRUE(wider && wider->status == Status::InProgress);
  ASSERT_TRUE(acl->wait_held());
  // Then narrower for a, while that task runs: recorded at once.
  auto narrower = sandbox::ensure_flow_aces("flow-w", {{a.string(), r}, {b.string(), rw}});
  ASSERT_TRUE(narrower && narrower->status == Status::InProgress);
  EXPECT_EQ(entry("flow-w")->folders, (std::vector<FolderAceConfig>{{a.string(), r}, {b.string(), r}}));
  acl->open();
  ASSERT_TRUE(wait_done(wider->task));
  EXPECT_EQ(entry("flow-w")->folders, (std::vector<FolderAceConfig>{{a.string(), r}, {b.string(), r}}));
}

// A flood of calls that flip a folder between writing and reading, without waiting for any task:
// once the last call (reading) is made, neither the record nor the confinement of the flow's
// next shell gives writing, whichever task ends last.
TEST_F(FlowGrantsTest, AFloodOfChangingCallsEndsWithTheLastCallsRights) {
  fs::path const a = make_tree("a", 2, 1);
  auto const rw = sandbox::kGenericRead | sandbox::kGenericWrite;
  auto const r = sandbox::kGenericRead;
  ASSERT_TRUE(grant("flow-f", {{a.string(), rw}}));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(sandbox::ensure_flow_aces("flow-f", {{a.string(), i % 2 ? rw : r}}));
  ASSERT_TRUE(sandbox::ensure_flow_aces("flow-f", {{a.string(), r}}));
  EXPECT_EQ(entry("flow-f")->folders, (std::vector<FolderAceConfig>{{a.string(), r}}));
  ASSERT_TRUE(eventually([] {
    auto p = sandbox::get_progress_entry("flow:flow-f");
    return !p || p->done;
  }));
  EXPECT_EQ(entry("flow-f")->folders, (std::vector<FolderAceConfig>{{a.string(), r}}));
  auto const confinement = sandbox::confinement_for_profile(flow_sid("flow-f"));
  ASSERT_EQ(confinement.folders.size(), 1u);
  EXPECT_TRUE(confinement.folders[0].read);
  EXPECT_FALSE(confinement.folders[0].write);
}

TEST_F(FlowGrantsTest, GuardRefusesWhileTheGrantRunsAndPassesOnceItEnded) {
  sandbox::install_flow_ace_grants();
  fs::path const a = make_tree("a", 2, 0);
  acl->hold_at("f0");
  std::string const dirs = nlohmann::json::array({{{"path", a.string()}, {"write", true}}}).dump();
  EXPECT_EQ(sandbox::ensure_flow_aces_for_call("flow-6", dirs), "ACE_SETUP_IN_PROGRESS");
  ASSERT_TRUE(acl->wait_held());
  EXPECT_EQ(sandbox::ensure_flow_aces_for_call("flow-6", dirs), "ACE_SETUP_IN_PROGRESS");
  auto const started = events->named("ace-started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(common::to_compact_text(started[0].second), R"({"flow_id":"flow-6","workdir":"flow:flow-6"})");
  acl->open();
  ASSERT_TRUE(eventually([] { return sandbox::get_progress_entry("flow:flow-6") && sandbox::get_progress_entry("flow:flow-6")->done; }));
  EXPECT_EQ(sandbox::ensure_flow_aces_for_call("flow-6", dirs), std::nullopt);
  EXPECT_EQ(acl->granted(a / "f1", flow_sid("flow-6")), sandbox::kGenericRead | sandbox::kGenericWrite);
  sandbox::set_flow_ace_grants(nullptr);
}

}  // namespace
}  // namespace norvel::test
