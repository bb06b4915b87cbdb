// Operations on resolved paths: a link anywhere along the path fails them, reads take only
// regular files and return at once for anything else.
#include "platform/resolved_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>

#include <sys/stat.h>

#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
namespace pf = norvel::platform;

namespace {

// base/inside/{file.txt (0640), fifo, link -> ../outside, flink -> ../outside/secret.txt}
// base/outside/secret.txt
class ResolvedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(inside_);
    fs::create_directories(outside_);
    std::ofstream(inside_ / "file.txt") << "old";
    // Sets the mode outright, so the umask has no say in it; the write test later expects exactly
    // 0640 after a replace.
    fs::permissions(inside_ / "file.txt", fs::perms(0640), fs::perm_options::replace);
    std::ofstream(outside_ / "secret.txt") << "secret";
    ASSERT_EQ(::mkfifo((inside_ / "fifo").c_str(), 0600), 0);
    // A relative target is resolved from the link's own folder, so "../outside" here means
    // base/outside, not a path from the working directory.
    fs::create_directory_symlink("../outside", inside_ / "link");
    fs::create_symlink("../outside/secret.txt", inside_ / "flink");
  }

  norvel::test::TempFolder folder_;
  // The temporary folder may itself be reached through a link, which would make each NoLinks
  // lookup fail for the wrong reason; canonical() removes such links first. Members are
  // initialised in declaration order, so folder_ must stay above base_, and base_ above the two
  // paths built from it.
  fs::path base_ = fs::canonical(folder_.path());
  fs::path inside_ = base_ / "inside";
  fs::path outside_ = base_ / "outside";
};

TEST_F(ResolvedFiles, ALinkAnywhereOnThePathFailsEveryOperation) {
  struct Case {
    char const* what;
    std::function<norvel::Result<void>(fs::path const&)> run;
  };
  // The operations return different types, so the first two drop their value and pass on only the
  // error. "create folders" adds a component of its own, which puts the link in the middle of its
  // path for both targets.
  std::vector<Case> const ops = {
      {"status", [](fs::path const& p) -> norvel::Result<void> {
         auto r = pf::entry_status(p, pf::Lookup::NoLinks);
         if (!r) return r.error();
         return norvel::ok();
       }},
      {"read", [](fs::path const& p) -> norvel::Result<void> {
         auto r = pf::read_regular_file(p, pf::Lookup::NoLinks);
         if (!r) return r.error();
         return norvel::ok();
       }},
      {"append", [](fs::path const& p) { return pf::append_resolved_file(p, "x"); }},
      {"replace", [](fs::path const& p) { return pf::replace_resolved_file(p, "x"); }},
      {"create folders", [](fs::path const& p) { return pf::create_resolved_directories(p / "new"); }},
  };
  // One target has the link as a folder in the middle, the other as the last component.
  for (auto const& target : {inside_ / "link" / "secret.txt", inside_ / "flink"}) {
    for (auto const& op : ops) {
      auto r = op.run(target);
      ASSERT_FALSE(r) << op.what << " " << target;
      // Linux may report a refused link as ELOOP, or as ENOTDIR when the open also asks for a
      // folder, so either counts.
      EXPECT_TRUE(r.error().code == ELOOP || r.error().code == ENOTDIR) << op.what << " " << target << ": "
                                                                          << r.error().message;
    }
  }
  // An error alone does not prove that nothing was touched: an append through the link would leave
  // "secretx" here, a replace "x".
  EXPECT_EQ(norvel::test::read_file(outside_ / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  // Only secret.txt may be there; a temporary file left by a replace would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);

  // The usual lookup follows the same link.
  auto followed = pf::read_regular_file(inside_ / "flink", pf::Lookup::Follow);
  // Shows that the link works, so the failures above come from the lookup and not from a broken
  // target.
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(*followed, "secret");
}

TEST_F(ResolvedFiles, ReadsTakeOnlyRegularFiles) {
  for (auto lookup : {pf::Lookup::Follow, pf::Lookup::NoLinks}) {
    // Without a writer an ordinary open of the FIFO would wait for ever.
    auto fifo = pf::read_regular_file(inside_ / "fifo", lookup);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message, pf::kNotRegularFile);
    // /dev/zero has no end, so reading it to the end would never return.
    auto device = pf::read_regular_file("/dev/zero", lookup);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().message, pf::kNotRegularFile);
    auto folder = pf::read_regular_file(inside_, lookup);
    ASSERT_FALSE(folder);
    // A folder is told apart by its error code, not by the message used for the FIFO and the
    // device.
    EXPECT_EQ(folder.error().code, EISDIR);

    auto status = pf::entry_status(inside_ / "fifo", lookup);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, pf::EntryKind::Other);
    // Here the parent is absent too, and that is still a successful answer of Missing, not an
    // error.
    status = pf::entry_status(inside_ / "missing" / "x", lookup);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, pf::EntryKind::Missing);
  }
  EXPECT_FALSE(pf::append_resolved_file(inside_ / "fifo", "x"));
  EXPECT_FALSE(pf::replace_resolved_file(inside_ / "fifo", "x"));
}

// The pause after the head: it sees the first bytes and the size before the rest is read, and
// is never reached for what is not a regular file.
TEST_F(ResolvedFiles, AReadWithAPauseAfterTheHeadGivesTheWholeFile) {
  struct Case {
    std::size_t size, head_bytes;
  };
  // An empty file, one shorter than the head, one exactly as long, one far longer, and a head of
  // no bytes.
  for (Case const c : {Case{0, 8}, Case{5, 8}, Case{8, 8}, Case{100000, 8}, Case{100000, 0}}) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, head " << c.head_bytes);
    std::string content(c.size, '\0');
    // The pattern repeats every 23 bytes, which divides no power of two, so a block of such a size
    // lost or read twice would change the content.
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 23);
    std::ofstream(inside_ / "sized.bin", std::ios::binary | std::ios::trunc) << content;
    std::string head;
    // 99 is the size of no case, so a callback that never ran cannot pass for the empty file.
    std::uint64_t size = 99;
    int calls = 0;
    auto read = pf::read_regular_file(inside_ / "sized.bin", pf::Lookup::NoLinks, c.head_bytes,
                                      [&](std::string_view h, std::uint64_t s) {
                                        head = h;
                                        size = s;
                                        ++calls;
                                      });
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, content);
    EXPECT_EQ(calls, 1);
    // substr stops at the end of the content: with 5 bytes and a head of 8 the callback gets all
    // 5.
    EXPECT_EQ(head, content.substr(0, c.head_bytes));
    EXPECT_EQ(size, c.size);
  }
  bool called = false;
  auto fifo = pf::read_regular_file(inside_ / "fifo", pf::Lookup::Follow, 8,
                                    [&](std::string_view, std::uint64_t) { called = true; });
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, pf::kNotRegularFile);
  auto through_link = pf::read_regular_file(inside_ / "flink", pf::Lookup::NoLinks, 8,
                                            [&](std::string_view, std::uint64_t) { called = true; });
  EXPECT_FALSE(through_link);
  EXPECT_FALSE(called);
}

TEST_F(ResolvedFiles, WritesKeepTheFileAndLeaveNothingBehind) {
  ASSERT_TRUE(pf::replace_resolved_file(inside_ / "file.txt", "new"));
  EXPECT_EQ(norvel::test::read_file(inside_ / "file.txt"), "new");
  EXPECT_EQ(fs::status(inside_ / "file.txt").permissions(), fs::perms(0640));
  ASSERT_TRUE(pf::append_resolved_file(inside_ / "file.txt", "+more"));
  EXPECT_EQ(norvel::test::read_file(inside_ / "file.txt"), "new+more");

  // Append needs an existing file, while replace creates one, as c.txt shows below.
  auto missing = pf::append_resolved_file(inside_ / "absent.txt", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(inside_ / "absent.txt"));

  ASSERT_TRUE(pf::create_resolved_directories(inside_ / "a" / "b"));
  ASSERT_TRUE(pf::create_resolved_directories(inside_ / "a" / "b"));  // already there
  ASSERT_TRUE(pf::replace_resolved_file(inside_ / "a" / "b" / "c.txt", "c"));
  EXPECT_EQ(norvel::test::read_file(inside_ / "a" / "b" / "c.txt"), "c");

  std::vector<std::string> names;
  for (auto const& e : fs::directory_iterator(inside_)) names.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  // The four entries from SetUp and the new folder "a"; a leftover temporary file would show up as
  // an extra name.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "fifo", "file.txt", "flink", "link"}));
}

}  // namespace
