// Installing a package into a program folder: the swap, the kept previous version, refusals and
// the rollback when the swap cannot finish.
#include "updater/package_install.hpp"
#include "updater/package_version.hpp"

#include "sim/downloads/archive_builder.hpp"
#include "sim/updates/signing.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace norvel::updater {
namespace {

namespace fs = std::filesystem;
using test::file_item;
using test::folder_item;
using test::hardlink_item;
using test::read_text_file;
using test::symlink_item;

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    fs::create_directories(program() / "lib");
    test::write_text_file(program() / "norvel-desktop", "old program");
    test::write_text_file(program() / "lib" / "old.so", "old library");
  }
  fs::path program() const { return temp_.path() / "app"; }
  InstallTarget target() const { return {program(), "norvel-desktop"}; }

  // The folder as it was before any install.
  void expect_untouched() {
    EXPECT_EQ(read_text_file(program() / "norvel-desktop"), "old program");
    EXPECT_EQ(read_text_file(program() / "lib" / "old.so"), "old library");
    EXPECT_FALSE(fs::exists(staging_dir_of(program())));
  }

  test::TempFolder temp_;
};

TEST_F(InstallTest, SwapsInTheNewFolderAndKeepsThePreviousOne) {
  auto package = test::make_tar_gz({
      folder_item("./"),
      file_item("./norvel-desktop", "new program", 0755),
      folder_item("lib/"),
      file_item("lib/new.so", "new library"),
      symlink_item("lib/current.so", "new.so"),
      hardlink_item("lib/same.so", "lib/new.so"),
      file_item("setuid-tool", "x", 04755),
  });
  auto installed = install_package(package, target());
  ASSERT_TRUE(installed) << installed.error().message;

  EXPECT_EQ(read_text_file(program() / "norvel-desktop"), "new program");
  EXPECT_EQ(fs::status(program() / "norvel-desktop").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(read_text_file(program() / "lib" / "current.so"), "new library");
  EXPECT_EQ(read_text_file(program() / "lib" / "same.so"), "new library");
  EXPECT_FALSE(fs::exists(program() / "lib" / "old.so"));
  EXPECT_EQ(fs::status(program() / "setuid-tool").permissions() & fs::perms::set_uid, fs::perms::none);

  auto previous = previous_dir_of(program());
  EXPECT_EQ(previous.filename(), "app.previous");
  EXPECT_EQ(read_text_file(previous / "norvel-desktop"), "old program");
  EXPECT_FALSE(fs::exists(staging_dir_of(program())));

  // A second install replaces the kept version with the one it moves aside.
  auto again = install_package(test::make_tar_gz({file_item("norvel-desktop", "newer program", 0755)}), target());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(read_text_file(program() / "norvel-desktop"), "newer program");
  EXPECT_EQ(read_text_file(previous / "norvel-desktop"), "new program");
}

TEST_F(InstallTest, RefusesPackagesThatWouldEscapeOrLackTheProgram) {
  std::string const outside = (temp_.path() / "escaped").string();
  std::string const no_program = "does not hold `norvel-desktop`";
  std::string const outside_folder = "would land outside the program folder";
  std::string const link_out = "links outside";
  struct Case {
    char const* name;
    std::string package;
    std::string reason;
  } const cases[] = {
      {"not an archive", "plain bytes", "not a gzip-compressed tar"},
      {"no program", test::make_tar_gz({file_item("other-program", "x", 0755)}), no_program},
      {"program in a subfolder", test::make_tar_gz({file_item("app/norvel-desktop", "x", 0755)}), no_program},
      {"program is a link", test::make_tar_gz({file_item("real", "x"), symlink_item("norvel-desktop", "real")}),
       no_program},
      {"parent path", test::make_tar_gz({file_item("norvel-desktop", "x"), file_item("../escaped", "x")}),
       outside_folder},
      {"absolute path", test::make_tar_gz({file_item("norvel-desktop", "x"), file_item(outside, "x")}), outside_folder},
      {"link up", test::make_tar_gz({file_item("norvel-desktop", "x"), symlink_item("up", "../..")}), link_out},
      {"absolute link", test::make_tar_gz({file_item("norvel-desktop", "x"), symlink_item("etc", "/etc")}), link_out},
      {"write through a link",
       test::make_tar_gz({file_item("norvel-desktop", "x"), symlink_item("dir", "."), file_item("dir/f", "x")}),
       "symlink"},
      {"hard link out",
       test::make_tar_gz({file_item("norvel-desktop", "x"), hardlink_item("h", "../app/norvel-desktop")}), link_out},
  };
  for (auto const& c : cases) {
    auto installed = install_package(c.package, target());
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().message.find(c.reason), std::string::npos) << c.name << ": " << installed.error().message;
    expect_untouched();
    EXPECT_FALSE(fs::exists(temp_.path() / "escaped")) << c.name;
    EXPECT_FALSE(fs::exists(previous_dir_of(program()))) << c.name;
  }
}

TEST_F(InstallTest, PutsThePreviousFolderBackWhenTheSwapFails) {
  int calls = 0;
  RenameFn second_fails = [&](fs::path const& from, fs::path const& to, std::error_code& ec) {
    if (++calls == 2) {
      ec = std::make_error_code(std::errc::permission_denied);
      return;
    }
    fs::rename(from, to, ec);
  };
  auto installed = install_package(test::make_tar_gz({file_item("norvel-desktop", "new", 0755)}), target(), second_fails);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().message.find("the previous one was restored"), std::string::npos)
      << installed.error().message;
  EXPECT_EQ(calls, 3);
  expect_untouched();
  EXPECT_FALSE(fs::exists(previous_dir_of(program())));

  RenameFn first_fails = [](fs::path const&, fs::path const&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::device_or_resource_busy);
  };
  EXPECT_FALSE(install_package(test::make_tar_gz({file_item("norvel-desktop", "new", 0755)}), target(), first_fails));
  expect_untouched();
}

TEST_F(InstallTest, EntriesThePackageDoesNotHoldStayWithTheProgramFolderWhateverHappens) {
  test::write_text_file(program() / "skills" / "s" / "SKILL.md", "skill");
  test::write_text_file(program() / "runtimes" / "uv" / "uv", "uv");
  fs::create_symlink("skills", program() / "linked");
  auto const package = test::make_tar_gz({file_item("norvel-desktop", "new", 0755), file_item("lib/new.so", "new")});
  auto expect_kept = [&](char const* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(read_text_file(program() / "skills" / "s" / "SKILL.md"), "skill");
    EXPECT_EQ(read_text_file(program() / "runtimes" / "uv" / "uv"), "uv");
    EXPECT_EQ(fs::read_symlink(program() / "linked"), "skills");
  };

  // Both swap failures put the user's entries back where they were.
  for (int failing : {1, 2}) {
    int calls = 0;
    RenameFn fails = [&](fs::path const& from, fs::path const& to, std::error_code& ec) {
      if (++calls == failing) {
        ec = std::make_error_code(std::errc::permission_denied);
        return;
      }
      fs::rename(from, to, ec);
    };
    ASSERT_FALSE(install_package(package, target(), fails));
    expect_kept(failing == 1 ? "moving the folder aside failed" : "putting the new one in place failed");
    expect_untouched();
  }

  std::vector<std::string> carried;
  ASSERT_TRUE(install_package(package, target(), {}, &carried));
  expect_kept("installed");
  std::sort(carried.begin(), carried.end());
  EXPECT_EQ(carried, (std::vector<std::string>{"linked", "runtimes", "skills"}));
  EXPECT_EQ(read_text_file(program() / "lib" / "new.so"), "new");
  EXPECT_FALSE(fs::exists(program() / "lib" / "old.so")) << "a folder the package holds is the package's";
  EXPECT_EQ(read_text_file(previous_dir_of(program()) / "lib" / "old.so"), "old library");
}

TEST(PackageVersionTest, OnlyTheOfferedVersionAboveTheRunningOneIsAccepted) {
  auto const running = parse_version("1.0.5501").value();
  struct Case {
    std::string offered;
    std::vector<test::ArchiveItem> items;
    std::string error;  // empty: accepted
  };
  std::vector<Case> const cases = {
      {"1.0.6000", {file_item("./VERSION", " 1.0.6000\r\n")}, ""},
      {"1.0.5501", {file_item("VERSION", "1.0.5501")}, "the package's version 1.0.5501 is not newer than the running version 1.0.5501"},
      {"1.0.5000", {file_item("VERSION", "1.0.5000")}, "the package's version 1.0.5000 is not newer than the running version 1.0.5501"},
      {"1.0.6000", {file_item("VERSION", "1.0.6000+build.2")}, "the package holds version 1.0.6000+build.2, not the offered version 1.0.6000"},
      {"1.0.6000", {file_item("lib/VERSION", "1.0.6000")}, "the package does not name its version (no `VERSION` file)"},
      {"1.0.6000", {folder_item("VERSION/")}, "the package's `VERSION` is not a short file"},
      {"1.0.6000", {file_item("VERSION", std::string(300, '1'))}, "the package's `VERSION` is not a short file"},
  };
  for (auto const& c : cases) {
    auto checked = check_package_version(test::make_tar_gz(c.items), c.offered, running, "1.0.5501");
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.error) << c.offered;
  }
  auto bad = check_package_version(test::make_tar_gz({file_item("VERSION", "v1.0.6000")}), "1.0.6000", running, "1.0.5501");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("the package's version `v1.0.6000` is not valid: ", 0), 0u) << bad.error().message;
}

}  // namespace
}  // namespace norvel::updater
