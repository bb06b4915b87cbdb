// The walk one name at a time: where a path leads as the kernel would resolve it, and every
// folder and link passed on the way, each by its identity.
#include "platform/name_walk.hpp"

#include <gmock/gmock.h>

#include <fstream>

#include <sys/stat.h>

#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using norvel::platform::FileIdentity;
using norvel::platform::walk_name_by_name;

namespace {

FileIdentity identity_of(fs::path const& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

TEST(NameWalk, LeadsWhereTheKernelLeadsAndNamesEveryFolderAndLinkOnTheWay) {
  norvel::test::TempFolder tmp;
  fs::path const root = fs::canonical(tmp.path());
  fs::create_directories(root / "deep" / "real" / "inside");
  fs::create_directories(root / "a");
  std::ofstream(root / "file") << "x";
  fs::create_directory_symlink(root / "deep" / "real", root / "abs");  // absolute
  fs::create_directory_symlink("../deep/real", root / "a" / "up");     // relative, through ".."
  fs::create_directory_symlink("abs", root / "chain");                 // a link to a link

  struct Case {
    fs::path path;
    fs::path resolved;
    bool there;
    std::vector<fs::path> links;  // the links passed, in order
  };
  std::vector<Case> const cases{
      {root / "deep" / "real" / "inside", root / "deep" / "real" / "inside", true, {}},
      {root / "abs" / "inside", root / "deep" / "real" / "inside", true, {root / "abs"}},
      {root / "a" / "up" / "inside", root / "deep" / "real" / "inside", true, {root / "a" / "up"}},
      {root / "chain" / "inside", root / "deep" / "real" / "inside", true, {root / "chain", root / "abs"}},
      {root / "abs", root / "deep" / "real", true, {root / "abs"}},
      // ".." after a link leaves what the link led to, not the folder that holds the link.
      {root / "abs" / ".." / "." / "real", root / "deep" / "real", true, {root / "abs"}},
      // What is not there yet is taken as written.
      {root / "abs" / "missing" / "more", root / "deep" / "real" / "missing" / "more", false, {root / "abs"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.path);
    auto walked = walk_name_by_name(c.path);
    ASSERT_TRUE(walked) << walked.error().message;
    EXPECT_EQ(walked->resolved, c.resolved);
    ASSERT_EQ(walked->identity.has_value(), c.there);
    if (c.there) {
      EXPECT_EQ(*walked->identity, identity_of(c.resolved));
      EXPECT_EQ(fs::weakly_canonical(c.path), c.resolved);
    }
    std::vector<fs::path> links;
    for (auto const& name : walked->way) {
      EXPECT_EQ(name.identity, identity_of(name.path)) << name.path;
      EXPECT_EQ(name.link, fs::is_symlink(name.path)) << name.path;
      EXPECT_EQ(name.target, name.link ? fs::read_symlink(name.path).string() : "") << name.path;
      // Every name on the way sits at a path that holds no link.
      EXPECT_EQ(fs::canonical(name.path.parent_path()) / name.path.filename(), name.path);
      if (name.link) links.push_back(name.path);
    }
    EXPECT_EQ(links, c.links);
    // The folders that hold the object are on the way, the test folder among them.
    auto const on_way = [&](fs::path const& p) {
      for (auto const& name : walked->way)
        if (name.path == p && !name.link) return true;
      return false;
    };
    EXPECT_TRUE(on_way(root));
    if (c.there) {
      EXPECT_TRUE(on_way(c.resolved.parent_path()));
    }
  }
}

TEST(NameWalk, FailsWhereTheKernelsLookupFails) {
  norvel::test::TempFolder tmp;
  fs::path const root = fs::canonical(tmp.path());
  std::ofstream(root / "file") << "x";
  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  struct Case {
    fs::path path;
    int error;
  };
  std::vector<Case> const cases{
      {root / "loop1", ELOOP},
      {root / "loop1" / "x", ELOOP},
      {root / "file" / "x", ENOTDIR},
      {root / "missing" / ".." / "file", ENOENT},
      {fs::path(std::string("/tm\0p", 5)), EINVAL},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.path);
    auto walked = walk_name_by_name(c.path);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().code, c.error) << walked.error().message;
  }
}

// One name as it is: a link is a link, whatever it leads to.
TEST(NameWalk, ALookAtOneNameFollowsNoLink) {
  norvel::test::TempFolder tmp;
  fs::path const root = tmp.path();
  fs::create_directories(root / "dir");
  std::ofstream(root / "file") << "x";
  fs::create_directory_symlink("dir", root / "link");
  auto const dir = norvel::platform::look_at_name(root / "dir").value();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->folder && !dir->link && !dir->regular);
  EXPECT_EQ(dir->identity, identity_of(root / "dir"));
  auto const link = norvel::platform::look_at_name(root / "link").value();
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->link && !link->folder);
  EXPECT_NE(link->identity, dir->identity);
  EXPECT_TRUE(norvel::platform::look_at_name(root / "file").value()->regular);
  EXPECT_FALSE(norvel::platform::look_at_name(root / "missing").value());
  auto const under_file = norvel::platform::look_at_name(root / "file" / "x");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().code, ENOTDIR);
}

}  // namespace
