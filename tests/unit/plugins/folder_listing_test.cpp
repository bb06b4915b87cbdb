/*
 * Checks which names in a real temporary folder count as matching files, and that the standard
 * console ends its lines. The listing takes the extension set made by watched_extensions, so both
 * are tested together, from the configured type to the paths found.
 */
#include "plugins/file_monitor/config_store.hpp"
#include "plugins/file_monitor/console.hpp"
#include "plugins/file_monitor/monitor.hpp"
#include "unit/plugins/store_fixture.hpp"

#include <gtest/gtest.h>

namespace norvel::plugins {
namespace {

namespace fs = std::filesystem;

TEST(FolderListing, OnlyRegularFilesOfWatchedTypesOneLevelDeep) {
  test::TempFolder temp;
  fs::path const dir = temp.path() / "watched";
  // With "txt" watched, three of these match. "txt" has no dot, and ".txt" counts as a name
  // without an extension, while "..hidden.txt" has one.
  for (auto name :
       {"notes.TXT", "a.b.txt", "txt", ".txt", "README", "report.pdf", "trailing.", "..hidden.txt"})
    test::write_text(dir / name, "x");
  fs::create_directories(dir / "folder.txt");
  test::write_text(dir / "sub" / "deep.txt", "x");
  // A link is matched by its own name but must lead to a regular file: link.txt counts although
  // its target is a PDF, and dangling.txt doesn't.
  fs::create_symlink(dir / "report.pdf", dir / "link.txt");
  fs::create_symlink(dir / "missing", dir / "dangling.txt");

  MonitorConfig config;
  config.file_types = {"txt"};
  auto listed = list_matching_files(dir, watched_extensions(config));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, (std::set<fs::path>{dir / "notes.TXT", dir / "a.b.txt", dir / "..hidden.txt",
                                         dir / "link.txt"}));

  // An empty type becomes the extension ".", which isn't a wildcard.
  config.file_types = {""};
  listed = list_matching_files(dir, watched_extensions(config));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::set<fs::path>{dir / "trailing."})
      << "an empty type matches a name ending in a dot";

  auto missing = list_matching_files(temp.path() / "nowhere", watched_extensions(config));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(StandardConsole, WritesWholeLinesToTheStandardStreams) {
  // Both streams are captured, so a line sent to the wrong one fails the test.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  standard_console().out("║ 状态码: 200 OK");
  standard_console().err("[Monitor] 监控目录 'x' 不存在或无法访问: e");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "║ 状态码: 200 OK\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Monitor] 监控目录 'x' 不存在或无法访问: e\n");
}

}  // namespace
}  // namespace norvel::plugins
