// Path rights and the command filter, on a scratch tree with links that point out of it.
#include "builtin_tools/path_constraints.hpp"

#include "tool_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvel::test {
namespace {

using nlohmann::json;
using tools::FolderPermission;

// root/
//   allowed/            read + write
//     file.txt
//     sub/
//     link_out -> ../outside          (a folder link that leaves)
//     link_in  -> sub                 (a folder link that stays)
//     dangling -> ../missing/target
//     loop     -> loop
//     self     -> <root>/allowed          (the granted folder itself, by its absolute path)
//   allowed_evil/       shares a prefix of characters with allowed
//   outside/
//   readonly/           read only
//   alias -> allowed
class PathConstraintsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "allowed" / "sub");
    fs::create_directories(root() / "allowed_evil");
    fs::create_directories(root() / "outside");
    fs::create_directories(root() / "readonly");
    write_text(root() / "allowed" / "file.txt", "x");
    fs::create_directory_symlink("../outside", root() / "allowed" / "link_out");
    fs::create_directory_symlink("sub", root() / "allowed" / "link_in");
    fs::create_symlink("../missing/target", root() / "allowed" / "dangling");
    fs::create_symlink("loop", root() / "allowed" / "loop");
    fs::create_directory_symlink(root() / "allowed", root() / "allowed" / "self");
    fs::create_directory_symlink("allowed", root() / "alias");
    folders = {{p("allowed"), true, true, false, true}, {p("readonly"), true, false, false, false}};
  }
  fs::path const& root() const { return scratch.path(); }
  std::string p(std::string const& rel) const { return (root() / rel).string(); }

  ScratchDir scratch;
  std::vector<FolderPermission> folders;
};

TEST_F(PathConstraintsTest, WriteRightFollowsTheFoldersOnDisk) {
  struct Case {
    std::string path;
    bool allowed;
  };
  std::vector<Case> const cases = {
      {p("allowed"), true},                     // a folder lies in itself
      {p("allowed/file.txt"), true},
      {p("allowed/new.txt"), true},             // missing file, existing folder
      {p("allowed/a/b/c.txt"), true},           // missing folders below a granted one
      {p("allowed//sub/./x/"), true},           // repeated separators, ".", a trailing one
      {p("allowed/link_in/x"), true},           // a link that stays inside
      {p("alias/file.txt"), true},              // the granted folder reached through a link
      {p("allowed/sub/../../outside/x"), false},
      {p("allowed/link_out/x"), false},         // a link that leaves
      {p("allowed/link_out"), false},
      {p("allowed/dangling"), false},           // following it could end anywhere
      {p("allowed/dangling/x"), false},
      {p("allowed/loop/x"), false},
      {p("allowed/link_out/../x"), false},      // ".." leaves the link's target, as the kernel does
      {p("allowed/link_out/../file.txt"), false},
      {p("allowed/link_out/../allowed/x"), true},
      {p("allowed/link_in/../file.txt"), true},  // sub/.. is allowed again
      {p("allowed/self/file.txt"), true},
      {p("allowed/self/../outside/x"), false},
      // Where the kernel's lookup fails: a missing name before "..", a name under a file, and
      // a trailing separator on a file. Taken as text, each would lie in the folder.
      {p("allowed/missing/../link_out/x"), false},
      {p("allowed/missing/../file.txt"), false},
      {p("allowed/file.txt/"), false},
      {p("allowed/file.txt/x"), false},
      {p("allowed/new.txt/"), true},            // can still become a folder there
      {p("allowed_evil/x"), false},             // same characters, another component
      {p("readonly/x"), false},                 // read right only
      {p("outside"), false},
      {"relative.txt", false},                  // taken against the current folder
  };
  for (auto const& c : cases) {
    auto refusal = tools::require_write_permission(c.path, folders);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.path << " -> " << refusal.value_or("(passed)");
  }
}

TEST_F(PathConstraintsTest, ReadRightUsesTheReadFlag) {
  EXPECT_FALSE(tools::require_read_permission(p("readonly/new/deep.txt"), folders));
  EXPECT_FALSE(tools::require_read_permission(p("allowed/file.txt"), folders));
  EXPECT_TRUE(tools::require_read_permission(p("allowed/link_out"), folders));
  folders[0].read = false;
  EXPECT_TRUE(tools::require_read_permission(p("allowed/file.txt"), folders));
}

TEST_F(PathConstraintsTest, RefusalsNameThePathAndTheFoldersWithTheRight) {
  auto const target = p("outside/x.txt");
  EXPECT_EQ(tools::require_write_permission(target, folders).value_or(""),
            "[路径约束] 目标路径不在允许的目录内（需要 write 权限）。\n- 目标路径: " + target +
                "\n- 允许的目录: " + p("allowed") + "\n请将操作目标修改为上述目录下的路径。");
  EXPECT_EQ(tools::require_read_permission(target, folders).value_or(""),
            "[路径约束] 目标路径不在允许的目录内（需要 read 权限）。\n- 目标路径: " + target +
                "\n- 允许的目录: " + p("allowed") + ", " + p("readonly") + "\n请将操作目标修改为上述目录下的路径。");
  std::vector<FolderPermission> none = {{p("readonly"), true, false, false, false}};
  EXPECT_THAT(tools::require_write_permission(target, none).value_or(""), ::testing::HasSubstr("- 允许的目录: （无）\n"));
  EXPECT_EQ(tools::require_write_permission(" \t\u3000", folders).value_or(""), "路径参数为空，请提供有效的文件/目录路径");
  // The system would stop reading the name at a NUL byte: "allowed/file.txt" is not what was asked.
  std::string const cut = p("allowed/file.txt") + std::string(1, '\0') + ".png";
  for (auto const& refusal : {tools::require_write_permission(cut, folders), tools::require_read_permission(cut, folders),
                              tools::require_in_work_dir(cut, p("allowed"))})
    EXPECT_EQ(refusal.value_or("(passed)"), "路径参数为空，请提供有效的文件/目录路径");
}

TEST_F(PathConstraintsTest, ABlankFolderGrantsNothing) {
  // Taken as written, a blank folder would be the current folder and every command would
  // mention it.
  auto const was = fs::current_path();
  fs::current_path(root());
  std::vector<FolderPermission> const blank = {{"", true, true, true, false}, {" ", true, true, true, false}};
  EXPECT_TRUE(tools::require_write_permission(p("outside/x"), blank));
  EXPECT_TRUE(tools::require_read_permission("outside/x", blank));
  EXPECT_EQ(tools::check_command_safety("rm -rf /home", tools::writable_folders_test(blank)).value_or(""),
            "[安全拦截] 递归删除命令「rm -rf」的目标路径不在有写权限的目录内，已被拒绝。");
  fs::current_path(was);
}

TEST_F(PathConstraintsTest, WorkFolderMode) {
  auto const work = p("allowed");
  EXPECT_FALSE(tools::require_in_work_dir(p("allowed/new/file"), work));
  EXPECT_FALSE(tools::require_in_work_dir(p("alias/file.txt"), work));
  EXPECT_TRUE(tools::require_in_work_dir(p("allowed/link_out/x"), work));
  EXPECT_TRUE(tools::require_in_work_dir(p("allowed/dangling"), work));
  EXPECT_TRUE(tools::require_in_work_dir(p("allowed/missing/../link_out"), work));
  // A blank path is the current folder, which lies outside the work folder.
  EXPECT_TRUE(tools::require_in_work_dir("", work));
  auto const outside = p("outside/a");
  EXPECT_EQ(tools::require_in_work_dir(outside, work).value_or(""),
            "[路径约束] 目标路径不在允许的工作目录内。\n- 目标路径: " + outside + "\n- 允许的目录: " + work +
                "\n请将操作目标修改为 " + work + " 下的路径。");
}

TEST_F(PathConstraintsTest, FolderModeChecksTheArgumentOfEachTool) {
  auto const in = p("allowed/a.txt");
  auto const ro = p("readonly/a.txt");
  auto const out = p("outside/a.txt");
  struct Case {
    std::string tool;
    json args;
    std::string expected;  // "" passes; otherwise the refusal's first characters
  };
  std::vector<Case> const cases = {
      {"edit_file", {{"file_path", in}}, ""},
      {"edit_file", {{"file_path", ro}}, "[路径约束]"},
      {"edit_file", {{"path", in}}, "缺少 file_path 参数"},
      {"edit_file", "not an object", "缺少 file_path 参数"},
      {"write_or_append_file", {{"path", ro}}, "[路径约束]"},
      {"write_or_append_file", json::object(), "缺少 path 参数"},
      {"read_file", {{"path", ro}}, ""},
      {"read_file", {{"path", out}}, "[路径约束]"},
      {"grep_glob", {{"path", 5}}, "缺少 path 参数"},
      {"send_file_to_chat", {{"file_path", out}}, "[路径约束]"},
      {"send_file_to_chat", json::object(), "缺少 file_path 参数"},
      {"read_image", {{"image_refs", "a.png"}}, "缺少 image_refs 参数（必须是数组）"},
      {"read_image", {{"image_refs", json::array()}}, "image_refs 数组为空"},
      {"ask_about_images", {{"image_refs", {"https://x/a.png", 5}}}, "image_refs[1] 必须是字符串"},
      {"ask_about_images", {{"image_refs", {"  HTTP://x/a.png", in}}}, ""},
      {"read_image", {{"image_refs", {"ftp://x/a.png"}}}, "[路径约束]"},
      {"read_image", {{"image_refs", {in, out}}}, "[路径约束]"},
      {"ht_execute_command", {{"cwd", ro}}, "[路径约束]"},
      {"ht_execute_command", {{"cwd", in}, {"command", "ls"}}, ""},
      {"ht_execute_command", "not an object", ""},
      {"ht_view_output", {{"path", out}}, ""},
      {"some_other_tool", {{"path", out}}, ""},
  };
  for (auto const& c : cases) {
    auto refusal = tools::check_folder_permissions(c.tool, c.args, folders);
    if (c.expected.empty()) {
      EXPECT_FALSE(refusal) << c.tool << " " << c.args.dump() << ": " << *refusal;
    } else {
      EXPECT_THAT(refusal.value_or("(passed)"), ::testing::StartsWith(c.expected)) << c.tool << " " << c.args.dump();
    }
  }
}

TEST_F(PathConstraintsTest, WorkFolderModeChecksOnlyWritingTools) {
  auto const work = p("allowed");
  struct Case {
    std::string tool;
    json args;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"edit_file", {{"file_path", p("allowed/x")}}, ""},
      {"edit_file", {{"file_path", p("outside/x")}}, "[路径约束] 目标路径不在允许的工作目录内。"},
      {"edit_file", "not an object", "缺少 file_path 参数"},
      {"write_or_append_file", {{"path", p("outside/x")}}, "[路径约束] 目标路径不在允许的工作目录内。"},
      {"write_or_append_file", {{"file_path", p("allowed/x")}}, "缺少 path 参数"},
      {"read_file", {{"path", p("outside/x")}}, ""},
      {"ht_execute_command", {{"cwd", p("outside")}}, "[路径约束]"},
      {"ht_execute_command", {{"cwd", p("allowed/sub")}, {"command", "rm -rf /tmp/x"}}, "[安全拦截]"},
      {"ht_execute_command", 7, ""},
  };
  for (auto const& c : cases) {
    auto refusal = tools::check_workdir_constraints(c.tool, c.args, work);
    if (c.expected.empty()) {
      EXPECT_FALSE(refusal) << c.tool << " " << c.args.dump() << ": " << *refusal;
    } else {
      EXPECT_THAT(refusal.value_or("(passed)"), ::testing::StartsWith(c.expected)) << c.tool << " " << c.args.dump();
    }
  }
}

TEST(CommandFilter, RefusesDestructiveCommandsAndUnnamedRecursiveDeletes) {
  std::string const danger = "该操作可能造成不可逆的系统损坏，无论目标路径如何都不允许执行。";
  std::string const wd_rm = "\n- 安全目录: /w\n请确保递归删除操作仅针对安全目录内的路径。";
  struct Case {
    std::string command;
    std::string expected;  // "" passes
  };
  std::vector<Case> const cases = {
      {"FORMAT C:", "[安全拦截] 命令包含危险操作「format」，已被拒绝。\n" + danger},
      {"format\tD:", "[安全拦截] 命令包含危险操作「format」，已被拒绝。\n" + danger},
      {"git format-patch HEAD~1", ""},
      {"echo diskpart", "[安全拦截] 命令包含危险操作「diskpart」，已被拒绝。\n" + danger},
      {"reg delete HKCU\\x /w", "[安全拦截] 命令包含危险操作「reg delete」，已被拒绝。\n" + danger},
      {"rm -rf /w/tmp && format x", "[安全拦截] 命令包含危险操作「format」，已被拒绝。\n" + danger},
      {"rm -rf /tmp/x", "[安全拦截] 递归删除命令「rm -rf」的目标路径不在安全目录内，已被拒绝。" + wd_rm},
      {"RM -R\t/tmp/x", "[安全拦截] 递归删除命令「rm -r」的目标路径不在安全目录内，已被拒绝。" + wd_rm},
      {"rd /s /q C:\\tmp", "[安全拦截] 递归删除命令「rd /s」的目标路径不在安全目录内，已被拒绝。" + wd_rm},
      {"rm -rf /w/tmp", ""},
      {"cp -r /w/a /tmp/b && rm -rf /tmp/b", ""},  // any mention of the work folder excuses it
      {"ls && rm -r", ""},                         // no blank after -r
      {"Remove-Item -Recurse C:\\x",
       "[安全拦截] Remove-Item -Recurse 的目标路径不在安全目录内，已被拒绝。\n请确保递归删除操作仅针对安全目录内的文件。"},
      {"remove-item /w/x -RECURSE", ""},
  };
  auto const test = tools::workdir_folder_test("/w");
  for (auto const& c : cases) {
    auto refusal = tools::check_command_safety(c.command, test);
    EXPECT_EQ(refusal.value_or(""), c.expected) << c.command;
  }

  // With a trailing separator the work folder's text no longer appears in the command.
  EXPECT_TRUE(tools::check_command_safety("rm -rf /w", tools::workdir_folder_test("/w/")));
}

TEST(CommandFilter, FolderModeExcusesOnlyWritableFolders) {
  std::vector<FolderPermission> folders = {{"/data/ro", true, false, false, false}, {"/data/rw", true, true, false, false}};
  auto const test = tools::writable_folders_test(folders);
  EXPECT_FALSE(tools::check_command_safety("rm -rf /data/rw/build", test));
  EXPECT_EQ(tools::check_command_safety("rm -rf /data/ro/build", test).value_or(""),
            "[安全拦截] 递归删除命令「rm -rf」的目标路径不在有写权限的目录内，已被拒绝。");
  EXPECT_EQ(tools::check_command_safety("Remove-Item x -Recurse", test).value_or(""),
            "[安全拦截] Remove-Item -Recurse 的目标路径不在有写权限的目录内，已被拒绝。");
  EXPECT_TRUE(tools::check_command_safety("diskpart /data/rw", test));

  std::vector<FolderPermission> read_only = {{"/data/ro", true, false, false, false}};
  EXPECT_TRUE(tools::check_command_safety("rm -rf /data/ro", tools::writable_folders_test(read_only)));
}

TEST(CommandFilter, MentionsCompareLowerCasedTextInBothSeparatorForms) {
  EXPECT_TRUE(tools::command_mentions_path("rd /s c:/work/tmp", R"(\\?\C:\Work)"));
  EXPECT_TRUE(tools::command_mentions_path(R"(rd /s c:\work\tmp)", R"(\\?\C:\Work)"));
  // Full Unicode lower-casing, not ASCII only.
  EXPECT_TRUE(tools::command_mentions_path(tools::lowercase_unicode("RM -RF /ÄRGER/ΣΟΦΊΑ/x"), "/Ärger/Σοφία"));
  EXPECT_FALSE(tools::command_mentions_path("rm -rf /other", "/Ärger"));
}

}  // namespace
}  // namespace norvel::test
