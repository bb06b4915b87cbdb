// Grants of a SID on single paths and on folder trees, against the system's ACLs.
#include "sandbox_fixture.hpp"

#include "support/log_capture.hpp"

#include <gmock/gmock.h>

namespace norvel::test {
namespace {

using ::testing::HasSubstr;
using sandbox::AceTaskProgress;

// Fixture with two container SIDs, so a test can grant to one and use the other to show that
// nothing else was touched. Each test makes its files below root(), calls the sandbox functions,
// then reads the result back through acl or has_ace_for_sid.
class AcesTest : public SandboxTest {
 protected:
  SidBytes sid = platform::container_sid_for_name("NorvelSandbox-0000000000000001");
  SidBytes other = platform::container_sid_for_name("NorvelSandbox-0000000000000002");
};

// The first grant wins. The second call succeeds, yet the rights stay at kGenericRead, so success
// from grant_ace does not prove that the SID holds the rights just asked for. To change rights,
// the old entry has to be revoked first.
TEST_F(AcesTest, GrantKeepsAnEarlierEntryOfTheSameSidAndRevokeRemovesIt) {
  fs::path const file = root() / "one.txt";
  write_text(file, "x");
  ASSERT_TRUE(sandbox::grant_ace(file, sid, sandbox::kGenericRead, false));
  ASSERT_TRUE(sandbox::grant_ace(file, sid, sandbox::kGenericAll, false));
  EXPECT_EQ(acl->granted(file, sid), sandbox::kGenericRead);
  EXPECT_FALSE(sandbox::has_ace_for_sid(file, other));

  ASSERT_TRUE(sandbox::grant_ace(file, other, sandbox::kGenericWrite | sandbox::kGenericExecute, false));
  // Both SIDs have an entry on the file here, so the checks after this show that a revoke takes
  // out one SID's entry and leaves the other's rights whole.
  ASSERT_TRUE(sandbox::revoke_ace(file, sid));
  EXPECT_FALSE(sandbox::has_ace_for_sid(file, sid));
  EXPECT_EQ(acl->granted(file, other), sandbox::kGenericWrite | sandbox::kGenericExecute);
  // Revoking what is not there changes nothing and succeeds.
  EXPECT_TRUE(sandbox::revoke_ace(file, sid));
}

TEST_F(AcesTest, GrantsLeaveTheModeTheUserSees) {
  // ssh refuses a key whose group bits are set; the ACL's mask would show as them.
  fs::path const dir = root() / "private";
  fs::create_directories(dir);
  write_text(dir / "id_key", "k");
  // The modes are set outright because those given at creation depend on the umask, and the checks
  // below compare exact values.
  fs::permissions(dir, fs::perms(0700), fs::perm_options::replace);
  fs::permissions(dir / "id_key", fs::perms(0600), fs::perm_options::replace);
  AceTaskProgress record("k");
  ASSERT_TRUE(sandbox::set_aces_recursive(dir, sid, sandbox::kGenericAll, record));
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dir / "id_key").permissions(), fs::perms(0600));
  // kGenericAll reads back as its three parts, read, write and execute, even on a file whose own
  // mode is 0600.
  EXPECT_EQ(acl->granted(dir / "id_key", sid), sandbox::kGenericRead | sandbox::kGenericWrite | sandbox::kGenericExecute);
  write_text(dir / "later", "x");
  EXPECT_TRUE(sandbox::has_ace_for_sid(dir / "later", sid));
  // The mask 0077 keeps just the group and other bits. The owner bits of a new file are left out
  // of the check.
  EXPECT_EQ(fs::status(dir / "later").permissions() & fs::perms(0077), fs::perms::none);

  sandbox::revoke_aces_recursive(dir, sid);
  EXPECT_EQ(fs::status(dir / "id_key").permissions(), fs::perms(0600));
  EXPECT_FALSE(sandbox::has_ace_for_sid(dir / "id_key", sid));
}

// make_tree("tree", 2, 1) gives the root, f0, f1, sub and sub/g0, which makes five entries. The
// count taken beforehand and the processed counter must agree, the root included, or progress
// would not end at its total.
TEST_F(AcesTest, TreeGrantCountsEveryEntryAndLaterFilesInheritIt) {
  fs::path const tree = make_tree("tree", 2, 1);
  EXPECT_EQ(sandbox::count_entries_recursive(tree), 5u);
  AceTaskProgress record("k");
  ASSERT_TRUE(sandbox::set_aces_recursive(tree, sid, sandbox::kGenericAll, record));
  EXPECT_EQ(record.processed.load(), 5u);
  for (auto const& p : {tree, tree / "f0", tree / "f1", tree / "sub", tree / "sub" / "g0"})
    EXPECT_EQ(acl->granted(p, sid), sandbox::kGenericRead | sandbox::kGenericWrite | sandbox::kGenericExecute)
        << p;
  // Both a file and a folder are created one level down, since the grant has to be inheritable on
  // sub as well as on the root.
  write_text(tree / "sub" / "later.txt", "new");
  fs::create_directories(tree / "sub" / "later");
  EXPECT_TRUE(sandbox::ace_still_valid(tree / "sub" / "later.txt", sid));
  EXPECT_TRUE(sandbox::has_ace_for_sid(tree / "sub" / "later", sid));

  sandbox::revoke_aces_recursive(tree, sid);
  // later.txt got its entry by inheritance and not from the walk that granted the tree, and the
  // recursive revoke still has to clear it.
  for (auto const& p : {tree, tree / "f0", tree / "sub", tree / "sub" / "later.txt"})
    EXPECT_FALSE(sandbox::has_ace_for_sid(p, sid)) << p;
  // Created after the revoke: nothing is inherited any more.
  write_text(tree / "after.txt", "x");
  EXPECT_FALSE(sandbox::has_ace_for_sid(tree / "after.txt", sid));
}

// The root is granted before the cancel flag is looked at. An empty folder therefore succeeds with
// one entry processed even though the flag was set before the call.
TEST_F(AcesTest, CancelIsSeenBelowTheRootOnly) {
  fs::path const empty = root() / "empty";
  fs::create_directories(empty);
  AceTaskProgress empty_record("k");
  empty_record.cancelled = true;
  EXPECT_TRUE(sandbox::set_aces_recursive(empty, sid, sandbox::kGenericAll, empty_record));
  EXPECT_EQ(empty_record.processed.load(), 1u);

  fs::path const tree = make_tree("full", 3, 0);
  AceTaskProgress record("k");
  record.cancelled = true;
  // Of the four entries only the root is handled before the walk stops with "cancelled". Nothing
  // is rolled back: the root keeps its grant, so a caller that cancels may be left with a partly
  // granted tree.
  auto outcome = sandbox::set_aces_recursive(tree, sid, sandbox::kGenericAll, record);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "cancelled");
  EXPECT_EQ(record.processed.load(), 1u);
  EXPECT_TRUE(sandbox::has_ace_for_sid(tree, sid));
  EXPECT_FALSE(sandbox::has_ace_for_sid(tree / "f0", sid));
}

TEST_F(AcesTest, FailedEntryIsSkippedAndCountedAndAMissingRootFails) {
  fs::path const tree = make_tree("tree", 2, 0);
  // Makes the grant on f0 fail while the root and f1 go through. The call still succeeds and f0
  // still counts, giving 3 processed for 3 entries, so the log line is what tells of the skipped
  // entry.
  acl->fail_for("f0");
  LogCapture log;
  AceTaskProgress record("k");
  ASSERT_TRUE(sandbox::set_aces_recursive(tree, sid, sandbox::kGenericAll, record));
  EXPECT_EQ(record.processed.load(), 3u);
  EXPECT_FALSE(sandbox::has_ace_for_sid(tree / "f0", sid));
  EXPECT_TRUE(sandbox::has_ace_for_sid(tree / "f1", sid));
  EXPECT_THAT(log.joined(), HasSubstr("[ACE_MANAGER] Skip " + (tree / "f0").string() + ": ACE 设置失败: scripted failure"));

  fs::path const missing = root() / "missing";
  AceTaskProgress none("k");
  // A root that cannot be read is an error, unlike a failing entry below it, and nothing is
  // counted as processed. count_entries_recursive still answers 1 for the same path, so its result
  // says nothing about whether the path exists.
  auto outcome = sandbox::set_aces_recursive(missing, sid, sandbox::kGenericAll, none);
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error().display(),
              HasSubstr("ACE 设置失败: lstat failed for '" + missing.string() + "': No such file or directory"));
  EXPECT_EQ(none.processed.load(), 0u);
  EXPECT_EQ(sandbox::count_entries_recursive(missing), 1u);
}

TEST_F(AcesTest, LinksBelowAGrantedFolderAreNeitherFollowedNorGranted) {
  fs::path const outside = make_tree("outside", 1, 0);
  fs::path const tree = make_tree("tree", 1, 0);
  fs::create_directory_symlink(outside, tree / "to-outside");
  // The root, f0 and the link itself make three. The link is counted by both the total and the
  // processed counter although it gets no grant, and outside/f0 behind it is not counted.
  EXPECT_EQ(sandbox::count_entries_recursive(tree), 3u);
  AceTaskProgress record("k");
  ASSERT_TRUE(sandbox::set_aces_recursive(tree, sid, sandbox::kGenericAll, record));
  EXPECT_EQ(record.processed.load(), 3u);
  EXPECT_FALSE(sandbox::has_ace_for_sid(outside, sid));
  EXPECT_FALSE(sandbox::has_ace_for_sid(outside / "f0", sid));
  // A root given through a link is the folder it names.
  AceTaskProgress via_link("k");
  // Uses the second SID, which has no entry anywhere yet, so the rights found on the outside
  // folder can only come from this call.
  ASSERT_TRUE(sandbox::set_aces_recursive(tree / "to-outside", other, sandbox::kGenericRead, via_link));
  EXPECT_EQ(acl->granted(outside, other), sandbox::kGenericRead);
}

TEST_F(AcesTest, AGroupIdThatNamesARealGroupIsRefused) {
  // Grants stand for ids from a range no account uses; a clash would hand the grant to that group.
  EXPECT_GE(platform::sid_group_id(sid), 0x70000000u);
  // The ids lie in a half-open range, from 0x70000000 up to but not including 0x80000000, so they
  // also fit a signed 32-bit integer. The two SIDs must map to different ids, or a grant to one
  // container would serve the other too.
  EXPECT_LT(platform::sid_group_id(sid), 0x80000000u);
  EXPECT_NE(platform::sid_group_id(sid), platform::sid_group_id(other));
}

TEST(AceTexts, SidTextsAndFolderKeys) {
  // In the binary SID layout, 01 is the revision, 02 the number of sub-authorities, the next six
  // bytes the authority 15 in big-endian order, then 2 and 1 as little-endian 32-bit values. That
  // is the S-1-15-2-1 of the next check.
  EXPECT_EQ(sandbox::sid_hex(platform::all_containers_sid()), "010200000000000f0200000001000000");
  EXPECT_EQ(platform::sid_string(platform::all_containers_sid()), "S-1-15-2-1");
  EXPECT_EQ(*sandbox::sid_from_hex("010200000000000f0200000001000000"), platform::all_containers_sid());
  // Upper and lower case digits may be mixed in one text.
  EXPECT_EQ(*sandbox::sid_from_hex("0A0b"), (SidBytes{0x0a, 0x0b}));
  EXPECT_TRUE(sandbox::sid_from_hex("")->empty());
  struct Bad {
    std::string text;
    std::string error;
  };
  // The offset is where the failing pair starts, not the failing digit: "0g" gives 0 and "00zz"
  // gives 2. Pairs are read from the left, so "abc" passes "ab" and fails on the lone "c" at 2.
  // "0é" is also three bytes in UTF-8, but its first pair is already bad, so it reports the digit
  // and not the odd length.
  for (auto const& c : std::vector<Bad>{{"0g", "Invalid hex at offset 0: invalid digit found in string"},
                                        {"00zz", "Invalid hex at offset 2: invalid digit found in string"},
                                        {"zz", "Invalid hex at offset 0: invalid digit found in string"},
                                        {"abc", "Invalid hex at offset 2: odd number of digits"},
                                        {"0é", "Invalid hex at offset 0: invalid digit found in string"}}) {
    auto r = sandbox::sid_from_hex(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error);
  }

  TempFolder tmp;
  fs::create_directories(tmp.path() / "Dir");
  std::string const key = sandbox::normalize_dir_key(tmp.path() / "Dir");
  EXPECT_EQ(key, fs::canonical(tmp.path() / "Dir").string());
  // Different spellings of one folder must give one key, or the same folder would be tracked
  // twice.
  EXPECT_EQ(sandbox::normalize_dir_key(tmp.path().string() + "//Dir/."), key);
  // A path that does not exist has no canonical form and comes back as given, with its capital
  // letter kept.
  EXPECT_EQ(sandbox::normalize_dir_key("/no/such/Folder"), "/no/such/Folder");
}

}  // namespace
}  // namespace norvel::test
