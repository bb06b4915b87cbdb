// The start-up look at the configuration folder: only a real folder of this user that no one
// else may write, on a way no one else may change, passes; a missing one passes since there is
// nothing to read.
#include "platform/own_folder.hpp"

#include <gmock/gmock.h>

#include <fstream>

#include <unistd.h>

#include "support/temp_folder.hpp"

namespace fs = std::filesystem;

namespace {

TEST(OwnFolder, OnlyAPrivateFolderOfThisUserPasses) {
  norvel::test::TempFolder tmp;
  fs::path const own = tmp / "own";
  fs::create_directories(own);
  fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
  fs::path const readable = tmp / "readable";  // as older versions left it: readable by all
  fs::create_directories(readable);
  fs::permissions(readable,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  fs::path const shared = tmp / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
  fs::path const open = tmp / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all, fs::perm_options::replace);
  fs::path const link = tmp / "link";
  fs::create_directory_symlink(own, link);
  fs::path const file = tmp / "file";
  std::ofstream(file) << "x";

  struct Case {
    fs::path path;
    std::string problem;  // empty: passes
  };
  std::vector<Case> const cases{
      {own, ""},
      {readable, ""},
      {tmp / "missing", ""},
      {shared, shared.string() + " may be written by others (mode 0770)"},
      {open, open.string() + " may be written by others (mode 0777)"},
      {link, link.string() + " is a symbolic link"},
      {file, file.string() + " is not a folder"},
  };
  for (auto const& c : cases) {
    auto checked = norvel::platform::check_own_folder(c.path);
    if (c.problem.empty()) {
      EXPECT_TRUE(checked) << c.path << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().message, c.problem);
    }
  }
}

// The folders and links the path passes count as the folder itself does: a dotfiles layout, its
// links owned by the user, passes; a folder others may change on the way fails, also when a link
// leads through it, and a sticky one passes, since others keep to their own names there.
TEST(OwnFolder, TheWayToTheFolderCountsToo) {
  norvel::test::TempFolder tmp;
  auto folder = [](fs::path const& p, fs::perms mode) {
    fs::create_directories(p);
    fs::permissions(p, mode, fs::perm_options::replace);
    return p;
  };
  fs::path const home = folder(tmp / "home", fs::perms::owner_all);
  folder(home / "dotfiles" / "config" / "app", fs::perms::owner_all);
  fs::create_directory_symlink("dotfiles/config", home / ".config");
  fs::path const shared = folder(tmp / "shared", fs::perms::owner_all | fs::perms::group_all);
  folder(shared / "app", fs::perms::owner_all);
  fs::create_directory_symlink("../shared", home / ".shared");
  fs::path const sticky = folder(tmp / "sticky", fs::perms::all | fs::perms::sticky_bit);
  folder(sticky / "app", fs::perms::owner_all);

  struct Case {
    fs::path path;
    std::string problem;  // empty: passes
  };
  std::vector<Case> const cases{
      {home / ".config" / "app", ""},
      {sticky / "app", ""},
      {shared / "app", shared.string() + " on the way to " + (shared / "app").string() +
                           " may be written by others (mode 0770)"},
      {home / ".shared" / "app", shared.string() + " on the way to " + (home / ".shared" / "app").string() +
                                     " may be written by others (mode 0770)"},
  };
  for (auto const& c : cases) {
    auto checked = norvel::platform::check_own_folder(c.path);
    if (c.problem.empty()) {
      EXPECT_TRUE(checked) << c.path << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().message, c.problem);
    }
  }
}

TEST(OwnFolder, AFolderOrALinkOfAnotherUserOnTheWayFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a folder to another user";
  norvel::test::TempFolder tmp;
  fs::path const theirs = tmp / "theirs";
  fs::create_directories(theirs / "app");
  fs::permissions(theirs / "app", fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  fs::path const mine = tmp / "mine";
  fs::create_directories(mine / "app");
  fs::permissions(mine / "app", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(mine, tmp / "link");
  ASSERT_EQ(::lchown((tmp / "link").c_str(), 4242, 4242), 0);
  for (fs::path const& way : {theirs, tmp / "link"}) {
    auto checked = norvel::platform::check_own_folder(way / "app");
    ASSERT_FALSE(checked) << way;
    EXPECT_EQ(checked.error().message, way.string() + " on the way to " + (way / "app").string() +
                                           " belongs to user 4242");
  }
}

TEST(OwnFolder, AFolderOfAnotherUserFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a folder to another user";
  norvel::test::TempFolder tmp;
  fs::path const theirs = tmp / "theirs";
  fs::create_directories(theirs);
  fs::permissions(theirs, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  auto checked = norvel::platform::check_own_folder(theirs);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, theirs.string() + " belongs to user 4242, not to user 0");
}

}  // namespace
