/*
 * Checks a log file opened only for adding: a first open creates it, a later open writes after
 * what is there, and a failed open carries the system's error.
 */
#include "platform/append_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_folder.hpp"

namespace {

std::string read_all(std::filesystem::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AppendFile, CreatesThenAppendsAcrossOpens) {
  norvel::test::TempFolder folder;
  auto const path = folder.path() / "log.txt";
  {
    auto f = norvel::platform::AppendFile::open(path);
    ASSERT_TRUE(f.has_value()) << f.error().message;
    ASSERT_TRUE(f->write("first\n").has_value());
  }
  {
    auto f = norvel::platform::AppendFile::open(path);
    ASSERT_TRUE(f.has_value());
    std::string big(1 << 20, 'x');
    ASSERT_TRUE(f->write(big).has_value());
    ASSERT_TRUE(f->write("\nlast\n").has_value());
  }
  auto text = read_all(path);
  EXPECT_TRUE(text.starts_with("first\nxxx"));
  EXPECT_TRUE(text.ends_with("x\nlast\n"));
  // 6 bytes of "first\n", 1048576 of x and 6 of "\nlast\n" make 1048588, so a short write of the
  // large block shows here.
  EXPECT_EQ(text.size(), 6u + (1u << 20) + 6u);
}

TEST(AppendFile, MissingFolderGivesTheSystemError) {
  norvel::test::TempFolder folder;
  // The folder "no" is never created, so the open has to fail with ENOENT, which is 2 on Linux.
  auto f = norvel::platform::AppendFile::open(folder.path() / "no" / "log.txt");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(f.error().code, 2);
}

}  // namespace
