// Background grant tasks: work folders, application folders, their progress, cancellation and
// cache hits.
#include "sandbox_fixture.hpp"

#include "sandbox/grants.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>

namespace norvel::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using Status = sandbox::AceSetup::Status;

// Grants folder access through background tasks on real temporary folders and checks three things
// that must agree: the status a request returns, the task's progress record, and the stored entry.
// A request either starts a task, joins a running one, is answered by a finished one whose record
// is still kept, or hits the cache. Because grants run on another thread, tests wait for the done
// flag before reading results, and for the record to leave the map where the next request must
// start afresh. Logs are captured from the point where the lines under test can first appear.
class GrantTasksTest : public SandboxTest {
 protected:
  // The profile name depends on whether the folder exists, so build the tree before asking for its
  // SID; otherwise the name is hashed from the path as written.
  SidBytes profile_sid(fs::path const& work) { return *sandbox::ensure_profile(sandbox::workdir_profile_name(work)); }
  // Looks the entry up under the normalized key, the same form the store uses, and returns a copy
  // so that nothing points into the store after the access ends.
  std::optional<sandbox::AceEntry> workdir_entry(fs::path const& work) {
    return sandbox::with_ace_store([&](sandbox::AceStore& s) -> std::optional<sandbox::AceEntry> {
      auto it = s.workdir_aces.find(sandbox::normalize_dir_key(work));
      if (it == s.workdir_aces.end()) return std::nullopt;
      return it->second;
    });
  }
};

TEST_F(GrantTasksTest, WorkFolderGrantRecordsItsCountThenHitsTheCache) {
  fs::path const work = make_tree("work", 2, 1);
  SidBytes const sid = profile_sid(work);
  auto first = sandbox::ensure_workdir_ace(work, sid);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, Status::InProgress);
  ASSERT_TRUE(wait_done(first->task));
  EXPECT_FALSE(first->task->error());
  // The folder itself counts too: work, f0, f1, sub and sub/g0 make 5.
  EXPECT_EQ(first->task->total.load(), 5u);
  EXPECT_EQ(first->task->key, sandbox::normalize_dir_key(work));
  auto entry = workdir_entry(work);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->file_count, first->task->processed.load());
  EXPECT_EQ(entry->file_count, 5u);
  EXPECT_EQ(entry->profile_name, sandbox::workdir_profile_name(work));
  EXPECT_EQ(entry->sid_hex, sandbox::sid_hex(sid));
  EXPECT_GT(entry->set_time, 0u);
  // The thread name carries the first 20 bytes of the key, cut to what the system keeps.
  EXPECT_THAT(acl->thread_names(), Contains(platform::cut_thread_name("ace-workdir-" + first->task->key.substr(0, 20))));

  LogCapture log;
  // The trailing slash is deliberate: both spellings normalize to one key, so this must find the
  // entry stored for the plain path.
  auto again = sandbox::ensure_workdir_ace(work.string() + "/", sid);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, Status::CacheHit);
  EXPECT_THAT(log.lines(), Contains("[ACE_MANAGER] workdir cache hit: " + sandbox::normalize_dir_key(work)));
}

TEST_F(GrantTasksTest, GrantRemovedByHandIsGrantedAgainCompletedOnlyWhileTheRecordIsKept) {
  fs::path const work = make_tree("work", 1, 0);
  SidBytes const sid = profile_sid(work);
  auto first = sandbox::ensure_workdir_ace(work, sid);
  ASSERT_TRUE(first && wait_done(first->task));
  // Takes the grant off the files directly instead of through cleanup_workdir_ace, so the finished
  // task's record is still in the map.
  sandbox::revoke_aces_recursive(work, sid);
  // Within the keeping time the finished task answers for the key.
  auto soon = sandbox::ensure_workdir_ace(work, sid);
  // This answer depends on time: the request has to come before the short keeping time runs out,
  // so put no slow step between the wait and the call.
  ASSERT_TRUE(soon);
  EXPECT_EQ(soon->status, Status::Completed);
  // Without this wait the old record could answer the third request with Completed again, and no
  // new task would start.
  ASSERT_TRUE(wait_gone(first->task->key));
  auto later = sandbox::ensure_workdir_ace(work, sid);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->status, Status::InProgress);
  // The first result still holds the old task, so its address cannot be reused and different
  // pointers prove a different task.
  EXPECT_NE(later->task, first->task);
  ASSERT_TRUE(wait_done(later->task));
  EXPECT_TRUE(sandbox::ace_still_valid(work, sid));
}

TEST_F(GrantTasksTest, RunningTaskIsReportedAndCancelledMidWalk) {
  fs::path const work = make_tree("work", 3, 0);
  SidBytes const sid = profile_sid(work);
  // Set the gate before the request, or the task might pass f1 before the hold takes effect.
  acl->hold_at("f1");
  auto first = sandbox::ensure_workdir_ace(work, sid);
  ASSERT_TRUE(first && first->status == Status::InProgress);
  // From here until the gate opens, the task's thread is stopped inside the grant for f1, so the
  // checks below see a task that is certainly running.
  ASSERT_TRUE(acl->wait_held());
  auto second = sandbox::ensure_workdir_ace(work, sid);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, Status::InProgress);
  EXPECT_EQ(second->task, first->task);
  // Directory order decides how many entries come before f1, so the expected text takes its
  // processed count from this same record. The total is fixed: work, f0, f1 and f2 make 4, already
  // known while the walk is held.
  auto const running = sandbox::get_progress_entry(first->task->key);
  ASSERT_TRUE(running);
  EXPECT_EQ(common::to_compact_text(common::OrderedJson(*running)),
            fmt::format(R"({{"workdir":{},"processed":{},"total":4,"done":false,"error":null}})",
                        common::to_compact_text(common::OrderedJson(first->task->key)), running->processed));

  LogCapture log;
  // An unknown key returns false and leaves the log empty, so a caller can tell a missed cancel
  // from a real one.
  EXPECT_FALSE(sandbox::cancel_ace_task("/no/such/task"));
  EXPECT_TRUE(log.lines().empty());
  // The folder as the page knows it finds the task through its folder key.
  EXPECT_TRUE(sandbox::cancel_ace_task(work.string() + "/."));
  EXPECT_THAT(log.lines(), Contains("[ACE_MANAGER] Task cancelled: key=" + first->task->key));
  // Opened after the cancel on purpose. The other way round, the walk could finish before the
  // cancel reached it.
  acl->open();
  ASSERT_TRUE(wait_done(first->task));
  EXPECT_EQ(first->task->error(), "已取消");
  // A partly granted folder leaves no entry, so a later request cannot mistake it for a cached
  // grant.
  EXPECT_FALSE(workdir_entry(work));
  EXPECT_LT(first->task->processed.load(), 4u);
  // A cancelled end does not block: the next request starts a new task at once.
  auto next = sandbox::ensure_workdir_ace(work, sid);
  // The gate still names f1 but stays open after open(), so this second walk passes it without
  // blocking.
  ASSERT_TRUE(next && next->status == Status::InProgress);
  EXPECT_NE(next->task, first->task);
  ASSERT_TRUE(wait_done(next->task));
  EXPECT_TRUE(workdir_entry(work));
}

TEST_F(GrantTasksTest, FailedFolderFailsTheTaskAndRecordsNothing) {
  // Never created, so the task starts normally and fails when it first looks at the folder.
  fs::path const work = root() / "missing-work";
  SidBytes const sid = profile_sid(work);
  LogCapture log;
  auto first = sandbox::ensure_workdir_ace(work, sid);
  // A failed task also sets done; success has to be read from error(), not from the flag.
  ASSERT_TRUE(first && wait_done(first->task));
  ASSERT_TRUE(first->task->error());
  EXPECT_THAT(*first->task->error(), HasSubstr("ACE 设置失败: lstat failed for '" + work.string()));
  // No entry may remain after a failure, or a later request could take the folder as granted.
  EXPECT_FALSE(workdir_entry(work));
  EXPECT_THAT(log.joined(), HasSubstr("[ACE_MANAGER] Task '" + work.string() + "' failed: ACE 设置失败: "));
}

TEST_F(GrantTasksTest, SystemFoldersStoreRunningCountsAndOnlyNewFoldersArePending) {
  fs::path const a = make_tree("a", 1, 0);  // 2 entries
  fs::path const b = make_tree("b", 2, 0);  // 3 entries
  LogCapture log;
  // The missing folder stands between two real ones to show that it is skipped without ending the
  // task: two folders are pending, and b is still reached.
  auto setup = sandbox::ensure_system_aces({a, root() / "missing", b});
  ASSERT_TRUE(setup && setup->status == Status::InProgress);
  EXPECT_EQ(setup->task->key, "__system__");
  ASSERT_TRUE(wait_done(setup->task));
  auto const s = sandbox::with_ace_store([](sandbox::AceStore& st) { return st.system_aces; });
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.at(sandbox::normalize_dir_key(a)).file_count, 2u);
  // Counts run on across folders within one task: a stores 2, then b stores 2 + 3 = 5, not its own
  // 3.
  EXPECT_EQ(s.at(sandbox::normalize_dir_key(b)).file_count, 5u);
  EXPECT_EQ(s.at(sandbox::normalize_dir_key(b)).sid_hex, "010200000000000f0200000001000000");
  EXPECT_EQ(s.at(sandbox::normalize_dir_key(b)).profile_name, "");
  EXPECT_THAT(log.lines(), Contains("[ACE_MANAGER] system aces pending: 2 dirs"));
  EXPECT_THAT(acl->thread_names(), Contains("ace-system"));

  // Every system request here shares this one key, so the first record must be gone before the
  // next request can have a task of its own.
  ASSERT_TRUE(wait_gone("__system__"));
  fs::path const c = make_tree("c", 0, 0);
  auto more = sandbox::ensure_system_aces({a, c});
  ASSERT_TRUE(more && more->status == Status::InProgress);
  ASSERT_TRUE(wait_done(more->task));
  // Folder a is already granted and is left out, so the total is 1: the empty folder c itself.
  EXPECT_EQ(more->task->total.load(), 1u);
  EXPECT_THAT(log.lines(), Contains("[ACE_MANAGER] system aces pending: 1 dirs"));
  // A missing folder does not count as pending, so it cannot keep the rest from being a cache hit.
  auto hit = sandbox::ensure_system_aces({a, b, c, root() / "missing"});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->status, Status::CacheHit);
  EXPECT_THAT(log.lines(), Contains("[ACE_MANAGER] system aces all cache hit"));
}

TEST_F(GrantTasksTest, WorkFolderCleanUpRevokesAndForgetsEvenWithoutAnEntry) {
  fs::path const work = make_tree("work", 1, 0);
  SidBytes const sid = profile_sid(work);
  auto first = sandbox::ensure_workdir_ace(work, sid);
  ASSERT_TRUE(first && wait_done(first->task));
  LogCapture log;
  ASSERT_TRUE(sandbox::cleanup_workdir_ace(work));
  EXPECT_FALSE(sandbox::has_ace_for_sid(work, sid));
  // Checked on a file as well as the folder, since the revoke has to reach everything the walk
  // granted.
  EXPECT_FALSE(sandbox::has_ace_for_sid(work / "f0", sid));
  EXPECT_FALSE(workdir_entry(work));
  EXPECT_THAT(log.lines(), Contains("[APPCONTAINER] Deleted profile: " + sandbox::workdir_profile_name(work)));
  LogCapture second;
  // The entry and the profile are already gone; clean-up still succeeds, so it can be repeated.
  ASSERT_TRUE(sandbox::cleanup_workdir_ace(work));
  EXPECT_THAT(second.lines(), Contains("[ACE_MANAGER] Cleaned up workdir ACE: " + sandbox::normalize_dir_key(work)));
  EXPECT_THAT(second.joined(), ::testing::Not(HasSubstr("Deleted profile")));
}

TEST_F(GrantTasksTest, EmitterSendsEachRecordUntilItIsRemoved) {
  // Registered by hand with no walk behind it, so both counts stay 0 and the payload text is
  // predictable.
  auto task = sandbox::register_ace_task("emitter-key");
  ASSERT_TRUE(sandbox::start_ace_progress_emitter());
  // One event must go out before done is set below; this is what makes the first recorded payload
  // say done is false.
  ASSERT_TRUE(eventually([&] { return !events->named("workdir-ace-progress").empty(); }));
  task->done = true;
  sandbox::end_ace_task(task);
  ASSERT_TRUE(wait_gone("emitter-key"));
  auto const sent = events->named("workdir-ace-progress");
  std::vector<std::string> texts;
  for (auto const& [name, payload] : sent)
    if (payload.at("workdir") == "emitter-key") texts.push_back(common::to_compact_text(payload));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), R"({"workdir":"emitter-key","processed":0,"total":0,"done":false,"error":null})");
  std::size_t const count = texts.size();
  // Once a record registered later has been sent, the removed one would have been sent again.
  auto marker = sandbox::register_ace_task("marker-key");
  auto marker_sent = [&] {
    for (auto const& [name, payload] : events->named("workdir-ace-progress"))
      if (payload.at("workdir") == "marker-key") return true;
    return false;
  };
  // The marker's arrival shows the emitter kept running after the removal, so an unchanged count
  // is not just a stopped emitter.
  ASSERT_TRUE(eventually(marker_sent));
  std::size_t after = 0;
  for (auto const& [name, payload] : events->named("workdir-ace-progress"))
    if (payload.at("workdir") == "emitter-key") ++after;
  EXPECT_EQ(after, count);
}

}  // namespace
}  // namespace norvel::test
