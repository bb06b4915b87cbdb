// The start-up look at the configuration folder: only a real folder of this user that no one
// else may write passes; a missing one passes since there is nothing to read.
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
