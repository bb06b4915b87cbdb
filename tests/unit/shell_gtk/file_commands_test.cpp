/*
 * Exercises the commands that save a file, open an address and ask for paths. Saving and the
 * address check are called directly, the former in a temporary folder whose contents are compared
 * afterwards. The other commands go through a CommandApp, where invoke reaches the dispatcher's
 * command table and a test backend supplies the dialog answers and records launches and dialogs.
 */
#include "shell/dispatcher.hpp"
#include "shell/file_commands.hpp"
#include "support/temp_folder.hpp"
#include "unit/shell/shell_fixture.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace norvel::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using nlohmann::json;

std::string read_bytes(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A failed Outcome carries its error in the same `value` that holds the result on success, so this
// is only meaningful once `ok` has been found false.
std::string message_of(Outcome const& o) { return json(o.value)["message"].get<std::string>(); }

TEST(SaveFileCmd, WritesTheDecodedBytesIntoTheFolder) {
  norvel::test::TempFolder tmp;
  auto folder = tmp.path().string();
  // "aGk=" is base64 for the two bytes "hi"; on success the command answers the full path of the
  // file it wrote.
  auto saved = save_file_cmd(folder, "two.txt", "aGk=");
  ASSERT_TRUE(saved.ok) << json(saved.value).dump();
  EXPECT_EQ(json(saved.value), (tmp.path() / "two.txt").string());
  EXPECT_EQ(read_bytes(tmp.path() / "two.txt"), "hi");

  // An existing file is replaced; empty data gives an empty file.
  ASSERT_TRUE(save_file_cmd(folder, "two.txt", "").ok);
  // file_size throws for a missing file, so a file that was removed instead of emptied cannot
  // pass.
  EXPECT_EQ(fs::file_size(tmp.path() / "two.txt"), 0u);
}

TEST(SaveFileCmd, RefusalsComeInOrderAndWriteNothing) {
  norvel::test::TempFolder tmp;
  auto folder = tmp.path().string();
  auto missing = (tmp.path() / "missing").string();
  std::ofstream(tmp.path() / "plain") << "x";
  fs::create_directory(tmp.path() / "outside");
  fs::create_directory(tmp.path() / "in");
  // The link's target does not exist. A write that followed the link would create it in "outside",
  // which the last check of this test would notice.
  fs::create_symlink(tmp.path() / "outside" / "target", tmp.path() / "in" / "link");

  struct Case {
    std::string folder, name, data, error;
  };
  // The first rows fix the order of the checks: "aGk" lacks its padding and is refused before the
  // missing folder is noticed. "plain" exists but is a file, so it gets past the folder check and
  // fails at the write. Backslash and drive-letter names are refused although Linux would take
  // them as ordinary names. The name with a zero byte needs its explicit length of 3, or the
  // string would end after "a".
  std::vector<Case> cases = {
      {folder, "a.txt", "aGk", "base64 解码失败: "},
      {missing, "a.txt", "aGk", "base64 解码失败: "},
      {missing, "a.txt", "aGk=", "目录不存在: " + missing},
      {(tmp.path() / "plain").string(), "a.txt", "aGk=", "写入文件失败: Not a directory (os error 20)"},
      {folder, "..\\evil.txt", "aGk=", "非法文件名: "},
      {folder, "C:\\evil.txt", "aGk=", "非法文件名: "},
      {folder, "/tmp/evil.txt", "aGk=", "非法文件名: "},
      {folder, "sub/evil.txt", "aGk=", "非法文件名: "},
      {folder, "..", "aGk=", "非法文件名: "},
      {folder, ".", "aGk=", "非法文件名: "},
      {folder, "", "aGk=", "非法文件名: "},
      {folder, std::string("a\0b", 3), "aGk=", "非法文件名: "},
      {(tmp.path() / "in").string(), "link", "aGk=", "非法文件名: link"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.folder + " | " + c.name);
    auto out = save_file_cmd(c.folder, c.name, c.data);
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(json(out.value)["type"], "generic");
    EXPECT_THAT(message_of(out), StartsWith("操作失败: " + c.error));
  }
  std::vector<std::string> left;
  for (auto const& e : fs::recursive_directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // the four the test itself created.
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("in", "link", "outside", "plain"));
  EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "target"));
}

TEST(ShellOpen, AcceptsOnlyWebMailAndPhoneAddresses) {
  struct Case {
    char const* url;
    bool allowed;
  };
  for (auto c : {Case{"https://example.com/a?b=1", true}, Case{"http://x1", true}, Case{"mailto:a@b.c", true},
                 Case{"tel:12345", true}, Case{"https://例子.cn", true}, Case{"https://x", false},
                 Case{"https:///etc/passwd", false}, Case{"mailto:", false}, Case{"file:///etc/passwd", false},
                 Case{"/usr/bin/xterm", false}, Case{"xterm", false}, Case{"javascript:alert(1)", false},
                 Case{"HTTPS://example.com", false}, Case{" https://example.com", false}}) {
    EXPECT_EQ(shell_open_allowed(c.url), c.allowed) << c.url;
  }
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so the address is refused despite its
  // allowed scheme.
  EXPECT_FALSE(shell_open_allowed(std::string("https://a\xff\xfe")));
}

struct CommandApp : test::TestApp {
  CommandApp() {
    // The handler is set before start(), so the command table is in place by the first invoke.
    app().set_invoke_handler(invoke_handler(std::make_shared<Dispatcher>(command_table())));
    start();
  }
};

TEST(ShellOpen, HandsAllowedAddressesToTheDesktopAsOneArgument) {
  CommandApp t;
  EXPECT_EQ(t.invoke("shell_open", {{"url", "https://example.com/x"}})["value"], nullptr);
  auto refused = t.invoke("shell_open", {{"url", "/usr/bin/xterm"}});
  EXPECT_EQ(refused["error"]["type"], "generic");
  t.backend().fail("launch", "no handler");
  EXPECT_EQ(t.invoke("shell_open", {{"url", "mailto:a@b.c"}})["error"]["message"], "操作失败: no handler");
  // The address is an argument of its own and not part of a shell command line. Neither the
  // refused address nor the failed launch appears in the list.
  EXPECT_THAT(t.backend().launches(), ElementsAre(ElementsAre("xdg-open", "https://example.com/x")));
}

TEST(Pickers, AnswerThePathsOrTheirCancelledForms) {
  CommandApp t;
  t.backend().answer_dialogs_with({{"/b", "/a"}, true});
  EXPECT_EQ(t.invoke("select_folders_dialog")["value"], (json{"/b", "/a"}));
  // An empty answer stands for a cancelled dialog: the pickers for several paths turn it into an
  // empty array, the single-folder picker into null.
  t.backend().answer_dialogs_with({});
  EXPECT_EQ(t.invoke("select_files_dialog")["value"], json::array());
  t.backend().answer_dialogs_with({});
  // The whole reply is compared here; its id is 3 because this is the application's third invoke.
  EXPECT_EQ(t.invoke("pick_folder_cmd"), (json{{"id", 3}, {"ok", true}, {"value", nullptr}}));
  t.backend().answer_dialogs_with({{"/work"}, true});
  EXPECT_EQ(t.invoke("pick_folder_cmd")["value"], "/work");

  auto shown = t.backend().dialogs_shown();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].kind, platform::DialogKind::PickFolders);
  EXPECT_EQ(shown[0].title, "选择文件夹");
  EXPECT_EQ(shown[1].kind, platform::DialogKind::PickFiles);
  EXPECT_EQ(shown[1].title, "选择文件");
  EXPECT_EQ(shown[2].kind, platform::DialogKind::PickFolder);
  EXPECT_EQ(shown[2].title, "选择工作目录（员工只能在此目录内编辑和删除文件）");
  EXPECT_FALSE(shown[2].default_path);
}

}  // namespace
}  // namespace norvel::shell
