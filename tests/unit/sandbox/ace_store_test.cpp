// The record of granted folders: its file, its layout and the clean-ups that are not tasks.
#include "sandbox_fixture.hpp"

#include "support/log_capture.hpp"

#include <gmock/gmock.h>

namespace norvel::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The store of granted folders is driven through its public calls, and its state is checked both
// in memory and as JSON text on disk. Tests seed it either by writing the file before the first
// access or by changing the maps inside with_ace_store. stored() then returns a copy taken inside
// that call, which can be compared after later changes. The clean-up calls save the store, so they
// also serve to show what a save writes, what it does with an unreadable file and what a failed
// save leaves behind.
class AceStoreTest : public SandboxTest {
 protected:
  sandbox::AceStore stored() {
    return sandbox::with_ace_store([](sandbox::AceStore& s) { return s; });
  }
};

TEST_F(AceStoreTest, MissingFileGivesAnEmptyStoreAndTheFirstSaveCreatesItsFolder) {
  EXPECT_EQ(stored(), sandbox::AceStore{});
  // Reading alone must leave no trace on disk; the folder appears with the first save.
  EXPECT_FALSE(fs::exists(store_file().parent_path()));
  // The folder was never recorded, yet the call succeeds and saves, so the file is written with
  // three empty maps.
  ASSERT_TRUE(sandbox::remove_system_ace_cache("/not/there"));
  EXPECT_EQ(read_text(store_file()),
            "{\n  \"workdir_aces\": {},\n  \"system_aces\": {},\n  \"flow_aces\": {}\n}");
}

TEST_F(AceStoreTest, FileIsReadOnceAndWrittenBackWithEveryMap) {
  // Two of the three maps are absent and one key is unknown. Loading accepts both, and the save
  // below writes the absent maps as empty and drops the unknown key.
  write_text(store_file(), R"({"flow_aces": {"f1": {"profile_name": "NorvelFlow-1", "sid_hex": "01",
    "folders": [{"path": "/a", "access_mask": 2147483648}], "total_file_count": 3, "set_time": 7}},
    "extra": true})");
  auto const s = stored();
  EXPECT_TRUE(s.workdir_aces.empty());
  ASSERT_EQ(s.flow_aces.count("f1"), 1u);
  // 2147483648 is 0x80000000, one more than a signed 32-bit integer can hold, so the mask has to
  // be read and written as unsigned.
  EXPECT_EQ(s.flow_aces.at("f1").folders.at(0).access_mask, 0x80000000u);
  // Changed on disk later: the process keeps what it loaded.
  write_text(store_file(), "{}");
  EXPECT_EQ(stored(), s);
  // The file holds {} at this point, so the flow entry in the text below can only come from
  // memory.
  ASSERT_TRUE(sandbox::clear_system_ace_caches());
  EXPECT_EQ(read_text(store_file()),
            "{\n  \"workdir_aces\": {},\n  \"system_aces\": {},\n  \"flow_aces\": {\n    \"f1\": {\n"
            "      \"profile_name\": \"NorvelFlow-1\",\n      \"sid_hex\": \"01\",\n      \"folders\": [\n"
            "        {\n          \"path\": \"/a\",\n          \"access_mask\": 2147483648\n        }\n      ],\n"
            "      \"total_file_count\": 3,\n      \"set_time\": 7\n    }\n  }\n}");
}

TEST_F(AceStoreTest, UnreadableFileStartsEmptyAndIsKeptAsideWhenReplaced) {
  write_text(store_file(), "{not json");
  LogCapture log;
  EXPECT_EQ(stored(), sandbox::AceStore{});
  EXPECT_TRUE(log.lines().empty());
  // Loading neither logs nor touches the bad file. It is set aside only when a save is about to
  // take its place.
  EXPECT_EQ(read_text(store_file()), "{not json");
  ASSERT_TRUE(sandbox::clear_system_ace_caches());
  bool kept = false;
  // Only the start of the name is compared, as what follows the prefix is not fixed, and the
  // content must be the original text.
  for (auto const& e : fs::directory_iterator(store_file().parent_path()))
    if (e.path().filename().string().rfind("ace_state.json.corrupt-", 0) == 0) kept = read_text(e.path()) == "{not json";
  EXPECT_TRUE(kept);
}

TEST_F(AceStoreTest, ClearAndRemoveAnswerAndLog) {
  sandbox::with_ace_store([](sandbox::AceStore& s) {
    s.system_aces["/x"] = {"", "01", 1, 1};
    s.system_aces["/y"] = {"", "01", 2, 1};
  });
  LogCapture log;
  ASSERT_TRUE(sandbox::remove_system_ace_cache("/x"));
  ASSERT_TRUE(sandbox::remove_system_ace_cache("/unknown"));
  auto n = sandbox::clear_system_ace_caches();
  ASSERT_TRUE(n);
  // Two entries were added and /x was removed, while /unknown matched nothing, so one is left to
  // clear. The second clear finds none and answers 0, which is a success and not an error.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(*sandbox::clear_system_ace_caches(), 0u);
  EXPECT_THAT(log.lines(), Contains("[ACE_MANAGER] Removed system ACE cache: /x"));
  EXPECT_THAT(log.lines(), Contains("[ACE_MANAGER] Removed system ACE cache: /unknown"));
  EXPECT_THAT(log.lines(), Contains("[ACE_MANAGER] Cleared all 1 system ACE caches"));
  EXPECT_THAT(log.lines(), Contains("[ACE_MANAGER] Cleared all 0 system ACE caches"));
}

TEST_F(AceStoreTest, SaveFailureIsReportedAndTheChangeStaysInMemory) {
  // A plain file with the folder's name makes creating the folder fail, and with it every save in
  // this test.
  write_text(root() / "config", "a file where the configuration folder should be");
  auto r = sandbox::remove_system_ace_cache("/x");
  sandbox::with_ace_store([](sandbox::AceStore& s) { s.system_aces["/y"] = {"", "01", 2, 1}; });
  auto n = sandbox::clear_system_ace_caches();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("Failed to save store: Failed to create dir: "));
  ASSERT_FALSE(n);
  // /y was put in memory before the failing clear. The map is empty all the same, so the clearing
  // is not undone when the save fails.
  EXPECT_TRUE(stored().system_aces.empty());
}

TEST_F(AceStoreTest, RemovingAllWorkFoldersRevokesDeletesAndCountsEvenABadSid) {
  fs::path const work = make_tree("work", 1, 0);
  std::string const key = sandbox::normalize_dir_key(work);
  auto sid = sandbox::ensure_profile(sandbox::workdir_profile_name(work));
  ASSERT_TRUE(sid);
  sandbox::AceTaskProgress record("k");
  ASSERT_TRUE(sandbox::set_aces_recursive(work, *sid, sandbox::kGenericAll, record));
  sandbox::with_ace_store([&](sandbox::AceStore& s) {
    s.workdir_aces[key] = {sandbox::workdir_profile_name(work), sandbox::sid_hex(*sid), 2, 1};
    // zz is not hexadecimal, so no SID can be made from this entry. It is logged, but still
    // deleted and counted, which gives the 2 below.
    s.workdir_aces["/gone/folder"] = {"NorvelSandbox-x", "zz", 1, 1};
  });
  LogCapture log;
  auto n = sandbox::remove_all_workdir_aces();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  // Both the folder and the file in it are checked, because the grant was set recursively and has
  // to be revoked the same way.
  EXPECT_FALSE(sandbox::has_ace_for_sid(work, *sid));
  EXPECT_FALSE(sandbox::has_ace_for_sid(work / "f0", *sid));
  EXPECT_TRUE(stored().workdir_aces.empty());
  EXPECT_THAT(log.lines(), Contains("[ACE_MANAGER] Invalid SID hex for /gone/folder: Invalid hex at offset 0: invalid "
                                    "digit found in string"));
  EXPECT_THAT(log.lines(), Contains("[APPCONTAINER] Deleted profile: " + sandbox::workdir_profile_name(work)));
  EXPECT_THAT(log.lines(), Contains("[ACE_MANAGER] Cleaned up all 2 workdir ACEs"));
  // The profile is gone: ensuring it creates it again.
  LogCapture again;
  // The log tells a new profile from one that was found, so this line proves that the deletion
  // above really took place.
  ASSERT_TRUE(sandbox::ensure_profile(sandbox::workdir_profile_name(work)));
  EXPECT_THAT(again.joined(), HasSubstr("Created new profile"));
}

}  // namespace
}  // namespace norvel::test
