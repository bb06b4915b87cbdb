// grep_glob's walk: which folders are entered, which files count, and links that loop or leave.
#include "builtin_tools/file_tools/grep_glob.hpp"
#include "unit/tools_files/temp_tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>

namespace norvel::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using norvel::test::TempTree;

// The file lines of a content-search output (block headers) or of a name-search output.
std::multiset<std::string> listed_files(std::string const& out, std::string const& root) {
  std::multiset<std::string> files;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(root, 0) == 0) files.insert(line.substr(root.size()));
  return files;
}

std::string run(json args, FileToolContext const& ctx = {}) {
  auto r = grep_glob_execute(args, ctx);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : "";
}

class GrepGlobWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char const* f : {".git/hit.txt", "target/hit.txt", "node_modules/hit.txt", "sub/.hidden/hit.txt",
                          "sub/target/hit.txt", "sub/node_modules/x/hit.txt", ".env", "ok/hit.txt", "ok/.dotfile"})
      tree.write(f, "hit\n");
    tree.write("targets/hit.txt", "hit\n");  // only the exact names are skipped
    tree.write("utf16.txt", std::string("\xFF\xFE" "h\0i\0t\0\n\0", 10));
    tree.write("gbk.txt", "\xD6\xD0\xCE\xC4 hit\n");
  }
  TempTree tree;
};

TEST_F(GrepGlobWalk, SkipsDotTargetAndNodeModulesFoldersBelowTheStart) {
  std::string const root = tree.str();
  EXPECT_EQ(listed_files(run({{"path", root}, {"regex", "hit"}}), root),
            (std::multiset<std::string>{"/.env", "/ok/.dotfile", "/ok/hit.txt", "/targets/hit.txt"}));
  // Files in other encodings drop out of the content search but are listed by name.
  EXPECT_EQ(listed_files(run({{"path", root}, {"file_pattern", "*"}}), root),
            (std::multiset<std::string>{"/.env", "/ok/.dotfile", "/ok/hit.txt", "/targets/hit.txt", "/utf16.txt",
                                        "/gbk.txt"}));
}

TEST_F(GrepGlobWalk, SkippedNamesAreSearchedWhenNamedAsThePath) {
  for (char const* dir : {".git", "target", "node_modules", "sub/.hidden"}) {
    std::string const path = (tree / dir).string();
    EXPECT_EQ(listed_files(run({{"path", path}, {"regex", "hit"}}), path), std::multiset<std::string>{"/hit.txt"})
        << dir;
  }
}

TEST_F(GrepGlobWalk, GlobIsMatchedOnThePathBelowTheStart) {
  std::string const root = tree.str();
  EXPECT_EQ(listed_files(run({{"path", root}, {"regex", "hit"}, {"file_pattern", "ok/*"}}), root),
            (std::multiset<std::string>{"/ok/.dotfile", "/ok/hit.txt"}));
  // The start folder's own name is not part of the candidate.
  EXPECT_EQ(run({{"path", (tree / "ok").string()}, {"regex", "hit"}, {"file_pattern", "ok/*"}}), "未找到匹配结果");
}

TEST(GrepGlobLinks, ALinkCycleEndsQuicklyWithoutDuplicates) {
  TempTree tree;
  tree.write("a/file.txt", "hit\n");
  fs::create_directory_symlink(tree.root(), tree / "a/loop");
  fs::create_directory_symlink(tree / "a", tree / "b");
  fs::create_directory_symlink(tree / "b", tree / "a/deeper");
  std::string const root = tree.str();
  auto const start = std::chrono::steady_clock::now();
  auto const content = listed_files(run({{"path", root}, {"regex", "hit"}}), root);
  auto const names = listed_files(run({{"path", root}, {"file_pattern", "*.txt"}}), root);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(content.size(), 1u);
  EXPECT_THAT(*content.begin(), ::testing::AnyOf("/a/file.txt", "/b/file.txt"));
  EXPECT_EQ(names, content);
}

TEST(GrepGlobLinks, LinksLeavingTheReadableFoldersAreNotFollowed) {
  TempTree inside, outside;
  inside.write("own.txt", "hit\n");
  auto const secret = outside.write("secret.txt", "hit\n");
  fs::create_directory_symlink(outside.root(), inside / "dir_link");
  fs::create_symlink(secret, inside / "file_link.txt");
  std::string const root = inside.str();
  json const args{{"path", root}, {"regex", "hit"}};

  EXPECT_EQ(listed_files(run(args), root),
            (std::multiset<std::string>{"/own.txt", "/dir_link/secret.txt", "/file_link.txt"}));
  FileToolContext limited;
  limited.readable_folders = std::vector<fs::path>{inside.root()};
  EXPECT_EQ(listed_files(run(args, limited), root), std::multiset<std::string>{"/own.txt"});
  limited.readable_folders->push_back(outside.root());
  EXPECT_EQ(listed_files(run(args, limited), root),
            (std::multiset<std::string>{"/own.txt", "/dir_link/secret.txt", "/file_link.txt"}));
}

}  // namespace
}  // namespace norvel::tools
