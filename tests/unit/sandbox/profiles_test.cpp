// Profile names, creation and deletion of container profiles.
#include "sandbox_fixture.hpp"

#include "support/log_capture.hpp"

#include <gmock/gmock.h>

namespace norvel::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Derives profile names from flow ids and work folders, then creates, finds and deletes profiles
// under such names. The name tests need no profile store, since a name comes from a hash of the id
// or the folder path. The store tests use file-backed profiles in a fresh folder, where the name
// is the key: ensuring it twice must give the same SID, and deleting it must make the next ensure
// create it again.
TEST(ProfileNames, FlowNamesHashTheLowerCasedIdAsGiven) {
  struct Case {
    std::string id;
    std::string name;
  };
  for (auto const& c : std::vector<Case>{{"abc", "NorvelFlow-e71fa2190541574b"},
                                         {"ABC", "NorvelFlow-e71fa2190541574b"},
                                         {"", "NorvelFlow-cbf29ce484222325"}}) {
    EXPECT_EQ(sandbox::flow_profile_name(c.id), c.name) << c.id;
  }
  // The id is not trimmed: a leading space is part of what is hashed.
  EXPECT_NE(sandbox::flow_profile_name(" abc"), sandbox::flow_profile_name("abc"));
  // Full Unicode lower case, not only ASCII.
  EXPECT_EQ(sandbox::flow_profile_name("ÄBÇ"), sandbox::flow_profile_name("äbç"));
}

TEST(ProfileNames, WorkFolderNamesFollowTheFolderNotItsSpelling) {
  TempFolder tmp;
  fs::path const work = tmp.path() / "Work";
  fs::path const missing = tmp.path() / "Missing";
  // Taken before the folder exists, to compare with the name it has once created.
  std::string const before = sandbox::workdir_profile_name(tmp.path() / "." / "Work");
  fs::create_directories(work);
  fs::create_directory_symlink(work, tmp.path() / "link");

  std::string const name = sandbox::workdir_profile_name(work);
  // The expected hash uses the canonical path, because the temporary folder may itself lie behind
  // a link. Padding to 16 hex digits keeps the length fixed: 14 characters of prefix + 16 = 30.
  EXPECT_EQ(name, "NorvelSandbox-" + fmt::format("{:016x}", sandbox::fnv1a64(fs::canonical(work).string())));
  EXPECT_EQ(name.size(), 30u);
  EXPECT_EQ(sandbox::workdir_profile_name(work.string() + "/"), name);
  EXPECT_EQ(sandbox::workdir_profile_name(tmp.path() / "." / "Work"), name);
  // A link resolves to its target, so both ways into the folder share one profile.
  EXPECT_EQ(sandbox::workdir_profile_name(tmp.path() / "link"), name);
  // Names compare exactly, as the file system does.
  EXPECT_NE(sandbox::workdir_profile_name(tmp.path() / "work"), name);
  // A folder that does not exist is hashed as written, so its name changes once it is created.
  EXPECT_NE(sandbox::workdir_profile_name(missing), sandbox::workdir_profile_name(missing.string() + "/"));
  EXPECT_NE(before, name);
}

class ProfileStoreTest : public SandboxTest {};

TEST_F(ProfileStoreTest, SecondEnsureFindsTheProfileAndItsSid) {
  LogCapture log;
  auto first = sandbox::ensure_profile("NorvelFlow-e71fa2190541574b");
  ASSERT_TRUE(first) << first.error().display();
  auto second = sandbox::ensure_profile("NorvelFlow-e71fa2190541574b");
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // A binary SID takes 8 bytes plus 4 for each sub-authority, so 40 bytes hold eight: the 2 in the
  // prefix checked below and seven more.
  EXPECT_EQ(first->size(), 40u);
  EXPECT_THAT(platform::sid_string(*first), ::testing::StartsWith("S-1-15-2-"));
  EXPECT_NE(*first, *sandbox::ensure_profile("NorvelFlow-cbf29ce484222325"));
  EXPECT_THAT(log.lines(), Contains("[APPCONTAINER] Created new profile: NorvelFlow-e71fa2190541574b"));
  EXPECT_THAT(log.lines(), Contains("[APPCONTAINER] Profile already exists: NorvelFlow-e71fa2190541574b"));
}

TEST_F(ProfileStoreTest, ProfileThatCannotBeRecordedFailsAsProfileCreation) {
  // A plain file in the folder's place makes creation below it fail even for root, which removing
  // permissions would not do.
  write_text(root() / "blocked", "a file where the profile folder should be");
  sandbox::set_container_profiles(platform::file_container_profiles(root() / "blocked"));
  auto made = sandbox::ensure_profile("NorvelFlow-e71fa2190541574b");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, sandbox::SandboxError::Kind::ProfileCreation);
  // The prefix alone is compared, as the text after it gives the cause of the failure.
  EXPECT_THAT(made.error().display(), ::testing::StartsWith("AppContainer profile 创建失败: "));
}

TEST_F(ProfileStoreTest, DeletingAMissingProfileStillReportsItsInfoLine) {
  LogCapture log;
  // Nothing was created under this name. The call returns no error, so the failed deletion shows
  // up in the log alone, followed by the usual info line.
  sandbox::delete_flow_profile("Flow-1");
  std::string const name = sandbox::flow_profile_name("Flow-1");
  EXPECT_THAT(log.joined(), HasSubstr("[APPCONTAINER] DeleteAppContainerProfile for '" + name + "'"));
  // The log repeats the flow id with its capitals, although the name is hashed from the
  // lower-cased id.
  EXPECT_THAT(log.lines(), Contains("[APPCONTAINER] Deleted flow profile: " + name + " (flow=Flow-1)"));

  ASSERT_TRUE(sandbox::ensure_profile(name));
  LogCapture again;
  sandbox::delete_flow_profile("Flow-1");
  // With a profile present, the absence of this message is the sign that the deletion itself
  // succeeded.
  EXPECT_THAT(again.joined(), ::testing::Not(HasSubstr("DeleteAppContainerProfile")));
  // Gone: the next ensure creates it anew.
  LogCapture third;
  ASSERT_TRUE(sandbox::ensure_profile(name));
  EXPECT_THAT(third.lines(), Contains("[APPCONTAINER] Created new profile: " + name));
}

}  // namespace
}  // namespace norvel::test
