/*
 * Checks path handling at two levels: pure text work, which never needs the disk, and resolution
 * against a real tree of links. The tree is built afresh for each Containment test, and expected
 * results are written relative to its canonical base. Containment and prefix resolution are held
 * to the same rule: a path means what the kernel's lookup would make of it, so links are resolved
 * before ".." is applied, and names not there yet are allowed at the end.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using norvel::platform::canonical_existing_prefix;
using norvel::platform::is_within;

namespace {

// A ".." removes the name before it, stops at the root of an absolute path, and stays when a
// relative path has nothing left to remove: "a/../../b" becomes "../b". The comparison sees a
// trailing separator, since fs::path counts it as an empty last component. Empty input stays empty
// and does not become ".".
TEST(Paths, NormalizeLexically) {
  struct Case {
    char const* in;
    char const* out;
  } const cases[] = {
      {"/a/./b/../c/", "/a/c"}, {"/a/b/../../..", "/"}, {"/..", "/"},      {"a/../../b", "../b"},
      {"./a//b", "a/b"},        {"a/b/", "a/b"},        {"/", "/"},          {"", ""},
  };
  for (auto const& c : cases)
    EXPECT_EQ(norvel::platform::normalize_lexically(c.in), fs::path(c.out)) << c.in;
}

// root/a/file.txt, root/link_in -> a, root/link_out -> ../outside, root/dangling -> missing,
// root/loop1 <-> root/loop2, a sibling "rootx" that shares the root's name as a prefix, and
// root_alias -> root.
class Containment : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "a");
    fs::create_directories(base_ / "outside");
    fs::create_directories(base_ / "rootx");
    std::ofstream(root_ / "a" / "file.txt") << "x";
    fs::create_directory_symlink("a", root_ / "link_in");
    fs::create_directory_symlink(base_ / "outside", root_ / "link_out");
    // The target is never created, so the link exists while what it names does not.
    fs::create_symlink(root_ / "missing_target", root_ / "dangling");
    fs::create_symlink("loop2", root_ / "loop1");
    fs::create_symlink("loop1", root_ / "loop2");
    fs::create_directory_symlink(root_, base_ / "root_alias");
  }

  norvel::test::TempFolder folder_;
  // Canonical from the start, since results are compared with paths built from it; a link above
  // the temporary folder would make them differ.
  fs::path base_ = fs::canonical(folder_.path());
  fs::path root_ = base_ / "root";
};

TEST_F(Containment, ComparesResolvedComponents) {
  struct Case {
    // A std::string and not a char pointer, because one path holds a NUL in its middle and would
    // otherwise end there.
    std::string path;
    bool inside;
  } const cases[] = {
      {"", true},  // the root itself
      {"a/file.txt", true},
      {"a/new.txt", true},  // not there yet
      {"a/new/deeper/file", true},
      {"a/../a/file.txt", true},
      // Where the kernel's lookup fails, the path lies nowhere.
      {"a/file.txt/under_a_file", false},
      {"a/file.txt/", false},
      {"a/file.txt/.", false},
      {"a/new.txt/", true},  // may still become a folder
      {"missing/../a/file.txt", false},
      {"link_in/file.txt/..", false},
      {std::string("a/file.txt") + '\0' + "/../../../outside", false},
      {"link_in/file.txt", true},
      {"link_in/new.txt", true},
      {"../outside/x", false},
      {"a/./../../outside", false},
      {"link_out", false},
      {"link_out/x", false},
      {"dangling", false},
      {"dangling/x", false},
      {"loop1", false},
      {"loop1/x", false},
      {"x/../../rootx/y", false},  // "rootx" starts with the root's name but is another folder
      // ".." after a link leaves the link's target, not the folder holding the link.
      {"link_out/../x", false},
      {"link_out/../rootx", false},
      {"link_out/../root/a/file.txt", true},
      {"link_in/../a/file.txt", true},
      {"link_in/../../outside", false},
  };
  for (auto const& c : cases) {
    // Appending an empty path would add a trailing separator, so the row for the root itself uses
    // root_ unchanged.
    fs::path p = c.path.empty() ? root_ : root_ / c.path;
    EXPECT_EQ(is_within(p, root_), c.inside) << p;
  }
  EXPECT_FALSE(is_within(base_ / "rootx" / "y", root_));
  EXPECT_FALSE(is_within(base_, root_)) << "the parent of the root";
  // A folder that is not there yet, written with a trailing separator, still holds what lies below it.
  EXPECT_TRUE(is_within(root_ / "a" / "new" / "x", root_ / "a" / "new/"));
}

// Both arguments are resolved before they are compared, so the alias may stand on either side. It
// opens no way out: link_out below it still ends in the outside folder.
TEST_F(Containment, RootReachedThroughALinkIsTheSameRoot) {
  EXPECT_TRUE(is_within(root_ / "a" / "file.txt", base_ / "root_alias"));
  EXPECT_TRUE(is_within(base_ / "root_alias" / "a" / "new.txt", root_));
  EXPECT_FALSE(is_within(base_ / "root_alias" / "link_out", root_));
}

TEST_F(Containment, CanonicalPrefixResolvesWhatExists) {
  // link_in exists and resolves to a; new and new2 do not, and are appended as they stand.
  auto r = canonical_existing_prefix(root_ / "link_in" / "new" / "new2");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, root_ / "a" / "new" / "new2");

  // link_out leads to base/outside and ".." from there to base. Working on the text alone would
  // give root/new.txt, a place the kernel would not reach.
  r = canonical_existing_prefix(root_ / "link_out" / ".." / "new.txt");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, base_ / "new.txt");

  r = canonical_existing_prefix(root_ / "link_out" / "fresh" / "file");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, base_ / "outside" / "fresh" / "file");

  // A dangling link is not treated as a missing name: the entry exists, and keeping its name as a
  // plain component would hide where it leads.
  auto dangling = canonical_existing_prefix(root_ / "dangling" / "x");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_NE(dangling.error().message.find("dangling symbolic link"), std::string::npos);

  auto loop = canonical_existing_prefix(root_ / "loop1");
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().message.find("(os error 40)"), std::string::npos) << loop.error().message;
}

// Two rules decide the failures. A ".." after a missing name fails with error 2 because there is
// no folder to go up from, and anything after a regular file, even a lone separator, fails with
// error 20.
TEST_F(Containment, CanonicalPrefixFailsWhereTheKernelsLookupFails) {
  struct Case {
    std::string path;
    std::string error;  // empty: resolves, to `resolved`
    std::string resolved;
  } const cases[] = {
      {"missing/../a/file.txt", "(os error 2)", ""},
      {"a/missing/deeper/../x", "(os error 2)", ""},
      {"a/file.txt/", "(os error 20)", ""},
      {"a/file.txt/x", "(os error 20)", ""},
      {"a/file.txt/..", "(os error 20)", ""},
      {"link_in/file.txt/.", "(os error 20)", ""},
      {std::string("a/x") + '\0' + "y", "NUL", ""},
      // What the kernel would take.
      {"a/missing/./x", "", "a/missing/x"},
      {"a/new/", "", "a/new/"},  // kept: a file is never made under a name that asks for a folder
      {"a/new/.", "", "a/new/"},
      {"link_in/", "", "a"},
      {"a/../link_in/file.txt", "", "a/file.txt"},
  };
  for (auto const& c : cases) {
    auto r = canonical_existing_prefix(root_ / c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message;
      // Compared as text, so the separator kept on "a/new/" counts, as does its absence where
      // "link_in/" resolves to the existing folder a.
      EXPECT_EQ(r->native(), (root_ / c.resolved).native()) << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path << " -> " << r->string();
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.path << ": " << r.error().message;
    }
  }
}

// Only the separators are made alike. Letter case still counts, and so does a trailing slash,
// which in a zip archive marks a folder entry.
TEST(Paths, ZipEntryNamesTreatBothSeparatorsAlike) {
  EXPECT_EQ(norvel::platform::zip_entry_name_to_posix("dir\\sub/file.txt"), "dir/sub/file.txt");
  EXPECT_TRUE(norvel::platform::zip_entry_names_equal("dir\\SKILL.md", "dir/SKILL.md"));
  EXPECT_FALSE(norvel::platform::zip_entry_names_equal("dir/skill.md", "dir/SKILL.md"));
  EXPECT_FALSE(norvel::platform::zip_entry_names_equal("dir/a", "dir/a/"));
}

}  // namespace
