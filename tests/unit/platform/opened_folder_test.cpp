// Folders held open and the names looked up in them, and lookups that follow no link, each run
// with the kernel's single call and with the name-by-name walk that stands in for it on kernels
// without one.
#include "platform/opened_folder.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace pf = norvel::platform;

namespace {

// base/inside/{file.txt (0640), fifo, sub/deep.txt, link -> ../outside, flink -> ../outside/secret.txt}
// base/outside/secret.txt
class OpenedFolders : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter chooses the kind of lookup before any folder is opened. The setting lies outside
  // the fixture, so TearDown puts the single call back for tests that do not choose for
  // themselves.
  void SetUp() override {
    pf::set_single_call_lookups(GetParam());
    fs::create_directories(inside_ / "sub");
    fs::create_directories(outside_);
    std::ofstream(inside_ / "file.txt") << "old";
    // Set outright so that it does not depend on the umask; the replacement test expects exactly
    // this mode afterwards.
    fs::permissions(inside_ / "file.txt", fs::perms(0640), fs::perm_options::replace);
    std::ofstream(inside_ / "sub" / "deep.txt") << "deep";
    std::ofstream(outside_ / "secret.txt") << "secret";
    ASSERT_EQ(::mkfifo((inside_ / "fifo").c_str(), 0600), 0);
    fs::create_directory_symlink("../outside", inside_ / "link");
    fs::create_symlink("../outside/secret.txt", inside_ / "flink");
  }
  void TearDown() override { pf::set_single_call_lookups(true); }

  pf::OpenedFolder inside() {
    auto folder = pf::OpenedFolder::open(inside_, pf::Lookup::NoLinks);
    EXPECT_TRUE(folder) << folder.error().message;
    return std::move(*folder);
  }

  // The members are initialised in this order, each from the one before. The base is made
  // canonical because a link in the way to the temporary folder would itself be refused under
  // NoLinks.
  norvel::test::TempFolder folder_;
  fs::path base_ = fs::canonical(folder_.path());
  fs::path inside_ = base_ / "inside";
  fs::path outside_ = base_ / "outside";
};

// Either code is a proper refusal: ELOOP says a link was met, while Linux answers ENOTDIR when a
// link is opened with both O_NOFOLLOW and O_DIRECTORY.
bool refused_for_a_link(norvel::Error const& e) { return e.code == ELOOP || e.code == ENOTDIR; }

TEST_P(OpenedFolders, NoLinkIsFollowedAnywhereAlongAPath) {
  // Through the folder link, as the last name, and in a relative path below an opened folder.
  for (fs::path const& p : {inside_ / "link", inside_ / "link" / "x", base_ / "inside" / "link" / "."}) {
    auto opened = pf::OpenedFolder::open(p, pf::Lookup::NoLinks);
    ASSERT_FALSE(opened) << p;
    EXPECT_TRUE(refused_for_a_link(opened.error())) << p << ": " << opened.error().message;
  }
  auto const folder = inside();
  // The last path goes through a real folder and back up before it meets the link, so checking the
  // first name alone is not enough. Just the refusal is compared here, not its code.
  for (char const* relative : {"link", "link/deeper", "sub/../link"}) {
    auto opened = folder.open_folder(relative, pf::Lookup::NoLinks);
    EXPECT_FALSE(opened) << relative;
  }
  // The counterpart to the refusals: the same mode must still let real folders and files through.
  auto below = folder.open_folder("sub", pf::Lookup::NoLinks);
  ASSERT_TRUE(below) << below.error().message;
  pf::ByteBuffer buffer;
  auto deep = below->read_file("deep.txt", pf::Lookup::NoLinks, 100, buffer);
  // The result has two layers. The outer one is false on an error, the inner one when the file
  // holds more than the limit.
  ASSERT_TRUE(deep && *deep);
  EXPECT_EQ(buffer.view(), "deep");
  // A name of the folder above is no name of this one.
  EXPECT_FALSE(folder.open_folder("../outside", pf::Lookup::NoLinks));
  EXPECT_FALSE(folder.open_folder(outside_.string(), pf::Lookup::NoLinks));

  // The operations on resolved paths go the same way.
  auto status = pf::entry_status(inside_ / "link" / "secret.txt", pf::Lookup::NoLinks);
  ASSERT_FALSE(status);
  EXPECT_TRUE(refused_for_a_link(status.error()));
  EXPECT_FALSE(pf::read_regular_file(inside_ / "flink", pf::Lookup::NoLinks));
  EXPECT_FALSE(pf::replace_resolved_file(inside_ / "link" / "secret.txt", "x"));
  EXPECT_FALSE(pf::create_resolved_directories(inside_ / "link" / "new"));
  // A name that is not there is an answer and no error, even when the folder above it is missing
  // too. Callers can thus tell absence from a refused link.
  auto missing = pf::entry_status(inside_ / "missing" / "x", pf::Lookup::NoLinks);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, pf::EntryKind::Missing);
  auto read = pf::read_regular_file(inside_ / "file.txt", pf::Lookup::NoLinks);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "old");
  // Refusing is not enough: the replacement and the new folder asked for through the link must
  // have left nothing on its far side.
  EXPECT_EQ(norvel::test::read_file(outside_ / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside_ / "new"));
}

TEST_P(OpenedFolders, NamesAreListedAndLookedUpInTheFolder) {
  auto const folder = inside();
  auto listing = folder.list();
  ASSERT_TRUE(listing) << listing.error().message;
  std::vector<std::pair<std::string, pf::FolderListing::Type>> seen;
  for (auto const& e : listing->entries) seen.emplace_back(std::string(listing->name(e)), e.type);
  // The kernel lists names in no fixed order. The expected list, sorted likewise, shows that links
  // are reported as links whatever they lead to, and that "." and ".." are left out.
  std::sort(seen.begin(), seen.end());
  using T = pf::FolderListing::Type;
  EXPECT_EQ(seen, (decltype(seen){{"fifo", T::Other}, {"file.txt", T::Regular}, {"flink", T::Link},
                                  {"link", T::Link}, {"sub", T::Directory}}));
  // An open directory has a read position. If listing left it at the end, the second listing would
  // come back empty.
  auto again = folder.list();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries.size(), listing->entries.size());

  struct Case {
    char const* name;
    pf::Lookup lookup;
    pf::EntryKind kind;  // Missing also stands for a refusal below
    bool refused;
  };
  // The two flink rows differ only in the lookup: NoLinks refuses the name, Follow reports the
  // regular file behind it. An absent name succeeds with Missing, while a path of two names is
  // refused even though the file exists.
  Case const cases[] = {
      {"file.txt", pf::Lookup::NoLinks, pf::EntryKind::Regular, false},
      {"sub", pf::Lookup::NoLinks, pf::EntryKind::Directory, false},
      {"fifo", pf::Lookup::NoLinks, pf::EntryKind::Other, false},
      {"absent", pf::Lookup::NoLinks, pf::EntryKind::Missing, false},
      {"flink", pf::Lookup::NoLinks, pf::EntryKind::Missing, true},
      {"flink", pf::Lookup::Follow, pf::EntryKind::Regular, false},
      {"link", pf::Lookup::Follow, pf::EntryKind::Directory, false},
      {"sub/deep.txt", pf::Lookup::Follow, pf::EntryKind::Missing, true},  // one name only
  };
  for (auto const& c : cases) {
    auto status = folder.status(c.name, c.lookup);
    ASSERT_EQ(!status, c.refused) << c.name;
    if (status) {
      EXPECT_EQ(status->kind, c.kind) << c.name;
    }
  }
}

TEST_P(OpenedFolders, ReadsTakeRegularFilesWholeAndNothingElse) {
  auto const folder = inside();
  pf::ByteBuffer buffer;
  // Every read through this helper fills the same buffer, so each comparison also shows that
  // nothing of an earlier, longer content remains.
  auto const read = [&](char const* name, pf::Lookup lookup, std::size_t most) {
    return folder.read_file(name, lookup, most, buffer);
  };
  // The limit is inclusive: "old" has 3 bytes, so a limit of 3 reads it, and a limit of 2 gives a
  // successful call whose value is false.
  auto whole = read("file.txt", pf::Lookup::NoLinks, 3);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(buffer.view(), "old");
  auto over = read("file.txt", pf::Lookup::NoLinks, 2);
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over);
  // Without a writer an ordinary open of the FIFO would wait for ever.
  auto fifo = read("fifo", pf::Lookup::NoLinks, 100);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, pf::kNotRegularFile);
  auto sub = read("sub", pf::Lookup::NoLinks, 100);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().code, EISDIR);
  // For a file the code must be exactly ELOOP, stricter than the pair accepted for folders above.
  auto link = read("flink", pf::Lookup::NoLinks, 100);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, ELOOP);
  auto followed = read("flink", pf::Lookup::Follow, 100);
  ASSERT_TRUE(followed && *followed);
  EXPECT_EQ(buffer.view(), "secret");

  // A file larger than the buffer so far, and one whose size the system does not tell.
  std::string big(300'000, 'x');
  // The different tail shows a read that stopped early or put its last part in the wrong place.
  big += "end";
  std::ofstream(inside_ / "big.txt") << big;
  auto grown = read("big.txt", pf::Lookup::NoLinks, 1 << 20);
  ASSERT_TRUE(grown && *grown);
  EXPECT_EQ(buffer.view(), big);
  // /proc/self is itself a link, hence Follow. Files in /proc report a size of 0, so reading must
  // go on to the end of the file instead of trusting the size.
  auto proc = pf::OpenedFolder::open("/proc/self", pf::Lookup::Follow);
  ASSERT_TRUE(proc);
  auto status = proc->read_file("status", pf::Lookup::NoLinks, 1 << 20, buffer);
  ASSERT_TRUE(status && *status);
  EXPECT_NE(buffer.view().find("Name:"), std::string_view::npos);

  // Megabytes move the buffer into a mapping of its own; what it holds stays exact however
  // its size goes up and down, and it can be handed on.
  std::string huge;
  // Each line holds another number, so a block landing at a wrong offset would show, which a run
  // of one letter would hide.
  for (std::uint64_t i = 0; huge.size() < (5u << 20) + 7; ++i) huge += std::to_string(i * 7919) + '\n';
  std::ofstream(inside_ / "huge.txt") << huge;
  auto mapped = read("huge.txt", pf::Lookup::NoLinks, 64 << 20);
  ASSERT_TRUE(mapped && *mapped);
  EXPECT_EQ(buffer.view(), huge);
  // From more than 5 MiB down to 3 bytes and up again: the view must follow the latest read, not
  // the largest one.
  ASSERT_TRUE(read("file.txt", pf::Lookup::NoLinks, 100));
  EXPECT_EQ(buffer.view(), "old");
  ASSERT_TRUE(read("huge.txt", pf::Lookup::NoLinks, 64 << 20));
  pf::ByteBuffer handed = std::move(buffer);
  EXPECT_EQ(handed.view(), huge);
  EXPECT_TRUE(buffer.view().empty());
}

TEST_P(OpenedFolders, ReplacementsKeepTheModeAndTheOtherNames) {
  auto const folder = inside();
  // A second name for the same inode. Writing in place would change both names; putting a new file
  // under the old name leaves this one with "old".
  fs::create_hard_link(inside_ / "file.txt", outside_ / "other-name.txt");
  // The pieces are written one after another, and an empty one adds nothing: "n", "" and "ew" make
  // "new".
  std::string_view const pieces[] = {"n", "", "ew"};
  ASSERT_TRUE(folder.replace_file("file.txt", pieces));
  EXPECT_EQ(norvel::test::read_file(inside_ / "file.txt"), "new");
  EXPECT_EQ(fs::status(inside_ / "file.txt").permissions(), fs::perms(0640));
  EXPECT_EQ(norvel::test::read_file(outside_ / "other-name.txt"), "old");

  ASSERT_TRUE(folder.replace_file("fresh.txt", pieces));
  EXPECT_EQ(norvel::test::read_file(inside_ / "fresh.txt"), "new");
  // The link is neither followed nor replaced by a file, and the secret behind it is checked
  // below.
  auto link = folder.replace_file("flink", pieces);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, ELOOP);
  auto sub = folder.replace_file("sub", pieces);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().code, EISDIR);
  EXPECT_FALSE(folder.replace_file("fifo", pieces));
  EXPECT_EQ(norvel::test::read_file(outside_ / "secret.txt"), "secret");

  std::vector<std::string> names;
  for (auto const& e : fs::directory_iterator(inside_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fifo", "file.txt", "flink", "fresh.txt", "link", "sub"}))
      << "no temporary sibling is left behind";
}

TEST_P(OpenedFolders, AFolderThatMayOnlyBeSearchedAndWrittenServesItsNames) {
  // Without the read bit the folder cannot be listed, but with write and search its names can
  // still be opened, created and replaced.
  fs::permissions(inside_ / "sub", fs::perms::owner_write | fs::perms::owner_exec, fs::perm_options::replace);
  // Root passes over permission bits, and then the refusal expected below would not come. Trying a
  // listing finds this out without asking for the user.
  std::error_code listing_refused;
  fs::directory_iterator probe(inside_ / "sub", listing_refused);
  if (!listing_refused) {
    fs::permissions(inside_ / "sub", fs::perms::owner_all, fs::perm_options::replace);
    GTEST_SKIP() << "permission bits are not enforced for this user";
  }
  for (auto const& opened : {pf::OpenedFolder::open(inside_ / "sub", pf::Lookup::NoLinks),
                             inside().open_folder("sub", pf::Lookup::NoLinks)}) {
    ASSERT_TRUE(opened) << opened.error().message;
    auto listing = opened->list();
    // Opening has to succeed and the refusal come only from list(); an open that demanded read
    // permission would fail too early.
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().code, EACCES);
    pf::ByteBuffer buffer;
    auto read = opened->read_file("deep.txt", pf::Lookup::NoLinks, 100, buffer);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(buffer.view(), "deep");
  }
  std::string_view const pieces[] = {"replaced"};
  auto opened = pf::OpenedFolder::open(inside_ / "sub", pf::Lookup::NoLinks);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->replace_file("deep.txt", pieces));
  // Read permission comes back because emptying a folder takes listing it.
  fs::permissions(inside_ / "sub", fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(norvel::test::read_file(inside_ / "sub" / "deep.txt"), "replaced");
}

// More than one read() call can hand over (the kernel stops each near 2 GiB): a short read is
// no end of the file while the file is said to hold more, or the file is cut for its editor.
TEST(OpenedFolderReads, AFileLargerThanOneReadCallIsReadWhole) {
  norvel::test::TempFolder folder;
  auto const path = folder.path() / "big.bin";
  // Linux hands over at most 2147479552 bytes per read. This size is 2147491840, so 12288 bytes
  // are left after a full first call.
  std::size_t const size = (std::size_t{2} << 30) + 8192;
  std::string_view const end = "the end of it";
  {
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: no disk taken
    // The marker takes the last 13 bytes. The rest is a hole that reads as zeros, so the marker is
    // what tells a complete read from a buffer merely grown to the right size.
    ASSERT_EQ(::pwrite(fd, end.data(), end.size(), static_cast<off_t>(size - end.size())),
              static_cast<ssize_t>(end.size()));
    ::close(fd);
  }
  auto opened = pf::OpenedFolder::open(folder.path(), pf::Lookup::NoLinks);
  ASSERT_TRUE(opened);
  pf::ByteBuffer buffer;
  // The limit lies far above the size, so a false inner value cannot be put down to it.
  auto read = opened->read_file("big.bin", pf::Lookup::NoLinks, std::numeric_limits<std::size_t>::max() - 1, buffer);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(*read);
  EXPECT_EQ(buffer.view().size(), size);
  EXPECT_TRUE(buffer.view().ends_with(end));
}

// Each TEST_P above runs once per value, and the suffix in the test's name tells which lookup
// failed.
INSTANTIATE_TEST_SUITE_P(Lookups, OpenedFolders, ::testing::Values(true, false),
                         [](auto const& info) { return info.param ? "SingleCall" : "NameByName"; });

}  // namespace
