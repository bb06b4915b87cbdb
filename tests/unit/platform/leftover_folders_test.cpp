// The sweep of unfinished work folders: only the user's own private folders of the asked names
// go, and nothing outside them is reached through a link, whether planted in their place or inside.
#include "platform/leftover_folders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/temp_folder.hpp"

namespace fs = std::filesystem;

namespace {

void write(fs::path const& file, std::string const& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

void private_folder(fs::path const& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

bool starts_with_leftover(std::string_view name) { return name.starts_with(".work-"); }

TEST(LeftoverFolders, OnlyPrivateFoldersOfTheNameGoAndNoLinkIsFollowed) {
  norvel::test::TempFolder tmp;
  fs::path const parent = tmp / "parent";
  fs::path const outside = tmp / "outside";
  write(outside / "keep.txt", "outside");
  private_folder(outside);

  // A leftover with everything an archive can leave: nested folders, one without write
  // permission, links to a file and to a folder outside.
  fs::path const full = parent / ".work-1";
  private_folder(full);
  write(full / "a" / "b" / "file.txt", "x");
  fs::create_symlink(outside / "keep.txt", full / "a" / "to-file");
  fs::create_directory_symlink(outside, full / "a" / "to-folder");
  fs::create_directories(full / "locked" / "inner");
  write(full / "locked" / "inner" / "f", "y");
  fs::permissions(full / "locked", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  private_folder(parent / ".work-empty");

  // Left alone: a link in a leftover's place, a folder others may read, another name, a file.
  fs::create_directory_symlink(outside, parent / ".work-link");
  fs::create_directories(parent / ".work-shared");
  fs::permissions(parent / ".work-shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  private_folder(parent / "work-2");
  write(parent / ".work-file", "a file");

  auto removed = norvel::platform::remove_leftover_folders(parent, &starts_with_leftover);
  ASSERT_TRUE(removed) << removed.error().message;
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, (std::vector<std::string>{".work-1", ".work-empty"}));

  std::vector<std::string> left;
  for (auto const& e : fs::directory_iterator(parent)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".work-file", ".work-link", ".work-shared", "work-2"}));
  EXPECT_TRUE(fs::is_symlink(parent / ".work-link"));
  std::vector<std::string> outside_files;
  for (auto const& e : fs::recursive_directory_iterator(outside)) outside_files.push_back(e.path().filename().string());
  EXPECT_EQ(outside_files, std::vector<std::string>{"keep.txt"});

  // A missing parent has nothing to sweep.
  auto none = norvel::platform::remove_leftover_folders(tmp / "missing", &starts_with_leftover);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
