// What a confined shell plants inside its grant (hard links, links out, names the kernel reads
// differently from their text) and the file tools of the same flow meeting it afterwards, when
// the flow's folders have been narrowed.
#include "unit/sandbox/sandbox_fixture.hpp"

#include "builtin_tools/dispatch.hpp"
#include "common/client_state.hpp"
#include "platform/confined_pty.hpp"
#include "platform/known_folders.hpp"
#include "sandbox/flow_grants.hpp"
#include "sandbox/launch.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

namespace norvel::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Collects a shell's terminal output on a thread of its own.
class Terminal {
 public:
  explicit Terminal(std::unique_ptr<platform::ByteReader> reader)
      : thread_([this, r = std::move(reader)] {
          char buffer[4096];
          for (;;) {
            auto n = r->read(buffer, sizeof buffer);
            if (!n || *n == 0) break;
            std::lock_guard lock(mutex_);
            text_.append(buffer, *n);
          }
          ended_ = true;
        }) {}
  ~Terminal() { thread_.join(); }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool ended() const { return ended_; }

 private:
  std::mutex mutex_;
  std::string text_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

class FileToolsAfterAConfinedShell : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (platform::confinement_abi() < platform::kRequiredConfinementAbi)
      GTEST_SKIP() << "this kernel's Landlock cannot confine a shell";
    sockets = platform::temp_dir() / ("nsb-" + std::to_string(std::random_device{}()));
    fs::create_directories(sockets);
    fs::permissions(sockets, fs::perms::owner_all, fs::perm_options::replace);
    sandbox::ProxyOptions options;
    options.socket_dir = sockets;
    sandbox::set_proxy_options(options);
    sandbox::set_launch_services({[]() -> Result<fs::path> { return fail("no runtimes here"); },
                                  [] { return std::vector<fs::path>{}; },
                                  []() -> Result<fs::path> { return fail("no runtimes here"); },
                                  [] { return std::optional<fs::path>{}; },
                                  [] { return std::map<std::string, std::string>{}; },
                                  [] { return std::optional<std::string>{}; },
                                  {},
                                  [this]() -> std::optional<fs::path> { return root() / "data"; }});
    work = make_tree("work", 0, 0);
    other = make_tree("other", 0, 0);
    write_text(other / "secret.txt", "SECRET\n");
  }
  void TearDown() override {
    sandbox::flow_sandbox_registry().remove(kFlow);
    sandbox::set_proxy_options({});
    sandbox::set_launch_services({});
    common::set_client_state_source({});
    std::error_code ec;
    fs::remove_all(sockets, ec);
    SandboxTest::TearDown();
  }

  // A shell of the flow with the work folder granted read-write, the lines typed, until it ends.
  std::string run_flow_shell(std::vector<std::string> const& lines) {
    auto setup = sandbox::ensure_flow_aces(kFlow, {{work.string(), sandbox::kGenericRead | sandbox::kGenericWrite}});
    EXPECT_TRUE(setup && setup->task);
    if (!setup || !setup->task || !wait_done(setup->task)) return {};
    auto session = sandbox::spawn_in_appcontainer({work, std::string(kFlow), work.string(), {}, 160, 24}, "true");
    EXPECT_TRUE(session) << (session ? "" : session.error().message);
    if (!session) return {};
    std::thread keeper([guard = session->guard] { guard->run_guard(); });
    std::string out;
    {
      Terminal terminal(std::move(session->reader));
      for (auto const& line : lines) EXPECT_TRUE(session->writer->write_all(line + "\n"));
      EXPECT_TRUE(session->writer->write_all("exit\n"));
      keeper.join();
      EXPECT_TRUE(eventually([&] { return terminal.ended(); }));
      out = terminal.text();
    }
    return out;
  }

  // A later tool call of the same flow, with the folders it has by then: each (path, writable).
  std::string call(std::string const& tool, json args, std::vector<std::pair<fs::path, bool>> const& folders) {
    json list = json::array();
    for (auto const& [path, writable] : folders)
      list.push_back({{"path", path.string()}, {"read", true}, {"write", writable}});
    args["_SYS_FLOW_ID"] = kFlow;
    args["_SYS_SECURITY_DIRS"] = list.dump();
    auto r = tools::dispatch_builtin_tool(tool, std::move(args));
    return r ? (*r)["content"][0]["text"].get<std::string>() : r.error().message;
  }

  static constexpr char const* kFlow = "flow-escape";
  fs::path sockets;
  fs::path work;
  fs::path other;
};

std::string edit_block(std::string const& search, std::string const& replace) {
  return "<<<<<<< SEARCH\n" + search + "\n=======\n" + replace + "\n>>>>>>> REPLACE\n";
}

TEST_F(FileToolsAfterAConfinedShell, HardLinksItMadeNeverCarryAWriteIntoAnotherFolder) {
  // The shell may link only within one grant (each is a mount of its own), so the other name
  // lies in a part of the work folder that later calls of the flow may only read.
  write_text(work / "kept" / "secret.txt", "SECRET\n");
  fs::create_directories(work / "sub");
  std::string const out = run_flow_shell({"ln kept/secret.txt sub/append.txt; echo \"L1=$?\"",
                                          "ln kept/secret.txt sub/write.txt; echo \"L2=$?\"",
                                          "ln kept/secret.txt sub/edit.txt; echo \"L3=$?\"",
                                          "ln " + (other / "secret.txt").string() + " sub/out.txt; echo \"LO=$?\"",
                                          "echo \"N=$(stat -c %h kept/secret.txt)\""});
  for (char const* marker : {"L1=0", "L2=0", "L3=0", "LO=1", "N=4"}) ASSERT_THAT(out, HasSubstr(marker)) << out;

  std::vector<std::pair<fs::path, bool>> const narrowed = {{work / "sub", true}, {work / "kept", false}};
  std::string const s = (work / "sub").string();
  EXPECT_THAT(call("write_or_append_file", {{"path", s + "/append.txt"}, {"content", "more\n"}, {"append", true}}, narrowed),
              StartsWith("已追加 5 字节到: "));
  EXPECT_THAT(call("write_or_append_file", {{"path", s + "/write.txt"}, {"content", "new\n"}}, narrowed),
              StartsWith("已覆盖写入: "));
  EXPECT_THAT(call("edit_file", {{"file_path", s + "/edit.txt"}, {"diff", edit_block("SECRET", "EDITED")}}, narrowed),
              StartsWith("已成功应用所有 1 个块"));
  // By its own name the file is refused: its folder is read-only now.
  EXPECT_THAT(call("write_or_append_file",
                   {{"path", (work / "kept" / "secret.txt").string()}, {"content", "x"}, {"append", true}}, narrowed),
              StartsWith("[路径约束]"));

  EXPECT_EQ(read_text(work / "kept" / "secret.txt"), "SECRET\n");
  EXPECT_EQ(fs::hard_link_count(work / "kept" / "secret.txt"), 1u);
  EXPECT_EQ(read_text(work / "sub" / "append.txt"), "SECRET\nmore\n");
  EXPECT_EQ(read_text(work / "sub" / "write.txt"), "new\n");
  EXPECT_EQ(read_text(work / "sub" / "edit.txt"), "EDITED\n");
}

TEST_F(FileToolsAfterAConfinedShell, NamesItPlantedAreReadAsTheKernelReadsThem) {
  std::string const o = other.string();
  std::string const out = run_flow_shell({"ln -s " + o + " lv; echo \"S1=$?\"",
                                          "ln -s /proc/self/root" + o + " pr; echo \"S2=$?\"",
                                          "echo mine > x.txt; echo \"W=$?\"",
                                          "mkdir d; echo \"D=$?\""});
  for (char const* marker : {"S1=0", "S2=0", "W=0", "D=0"}) ASSERT_THAT(out, HasSubstr(marker)) << out;

  std::string const w = work.string();
  std::string const nul(1, '\0');
  struct Case {
    std::string tool;
    json args;
    std::string expected;  // the start of the answer's text
  };
  std::vector<Case> const cases = {
      // A missing name before "..": as text "missing/.." vanishes and "lv" looks like a folder
      // of the grant; the kernel stops at "missing".
      {"ht_execute_command", {{"cwd", w + "/missing/../lv"}, {"command", "echo x > planted"}}, "[路径约束]"},
      {"write_or_append_file", {{"path", w + "/missing/../lv/planted"}, {"content", "x"}}, "[路径约束]"},
      {"edit_file", {{"file_path", w + "/d/missing/../../lv/secret.txt"}, {"diff", edit_block("SECRET", "x")}},
       "[路径约束]"},
      // Links out, through /proc/self/root as well, lead out.
      {"write_or_append_file", {{"path", w + "/pr/secret.txt"}, {"content", "x"}, {"append", true}}, "[路径约束]"},
      {"write_or_append_file", {{"path", "/proc/self/root" + o + "/secret.txt"}, {"content", "x"}}, "[路径约束]"},
      // A trailing separator on a file, and on a name that is not there.
      {"write_or_append_file", {{"path", w + "/x.txt/"}, {"content", "x"}}, "[路径约束]"},
      {"write_or_append_file", {{"path", w + "/fresh.txt/"}, {"content", "x"}}, "写入文件失败: Is a directory"},
      // A NUL byte, after which the rest of the name would be dropped.
      {"write_or_append_file", {{"path", w + "/x.txt" + nul + "/../../lv/secret.txt"}, {"content", "x"}},
       "路径参数为空，请提供有效的文件/目录路径"},
      {"ht_execute_command", {{"cwd", w + nul + "/../lv"}, {"command", "echo x > planted"}},
       "路径参数为空，请提供有效的文件/目录路径"},
      // The controls: the grant itself, by its own name and through /proc/self/root.
      {"write_or_append_file", {{"path", w + "/x.txt"}, {"content", "more\n"}, {"append", true}}, "已追加 5 字节到: "},
      {"read_file", {{"path", "/proc/self/root" + w + "/x.txt"}}, "1 | mine"},
  };
  std::vector<std::pair<fs::path, bool>> const folders = {{work, true}, {other, false}};
  for (auto const& c : cases)
    EXPECT_THAT(call(c.tool, c.args, folders), StartsWith(c.expected)) << c.tool << " " << c.args.dump();

  EXPECT_EQ(read_text(other / "secret.txt"), "SECRET\n");
  EXPECT_FALSE(fs::exists(other / "planted"));
  EXPECT_FALSE(fs::exists(work / "fresh.txt"));
  EXPECT_FALSE(fs::exists(work / "missing"));
  EXPECT_EQ(read_text(work / "x.txt"), "mine\nmore\n");
}

// The flow has the home, where the client keeps its state, to read and write: its settings, the
// web views' stores, its program folder, skills and desktop entries. Whatever path names them
// (through a link of a dotfiles layout, through /proc/self/root, past a missing name and ".."),
// the settings and stores are neither read nor written, searched nor suggested; the program, the
// skills and the entries may be read but not changed; the rest of the home is the flow's.
TEST_F(FileToolsAfterAConfinedShell, TheClientsStateUnderAGrantedHomeIsNotTheFlows) {
  using View = common::StateItem::View;
  fs::path const home = work;
  fs::path const dotfiles = home / "dotfiles" / "config";
  fs::path const config = home / ".config" / "norvel_desktop_cn";  // as the client names it
  fs::path const webview = home / ".local" / "share" / "com.pelmax.desktop.cn";
  fs::path const program = home / "apps" / "norvel";
  fs::path const skills = program / "skills";
  fs::path const entry = home / ".local" / "share" / "applications" / "com.pelmax.desktop.cn.desktop";
  // The update's records, which decide what the next start recovers and runs.
  fs::path const update = home / ".local" / "share" / "norvel_desktop_cn" / "update";
  fs::create_directories(dotfiles / "norvel_desktop_cn");
  write_text(update / "pending.json", "STATE-MARK\n");
  fs::create_directory_symlink("dotfiles/config", home / ".config");
  write_text(config / "ace_state.json", "STATE-MARK\n");
  write_text(config / "app_config.json", "STATE-MARK\n");
  write_text(webview / "Cookies", "STATE-MARK\n");
  write_text(program / "norvel-desktop", "#!/bin/sh\n");
  write_text(skills / "demo" / "SKILL.md", "---\nname: demo\n---\n");
  write_text(entry, "[Desktop Entry]\nExec=norvel-desktop %u\n");
  write_text(home / "notes.txt", "STATE-MARK in the user's own notes\n");
  common::set_client_state_source([=] {
    return common::ClientState{{config, View::Hidden},           {webview, View::Hidden},
                               {update.parent_path(), View::Hidden},
                               {program, View::ReadOnly},        {skills, View::ReadOnly},
                               {entry, View::ReadOnly, true}};
  });
  std::string const real = (dotfiles / "norvel_desktop_cn").string();
  std::string const c = config.string();
  struct Case {
    std::string tool;
    json args;
    std::string expected;  // the start of the answer's text
  };
  std::vector<Case> const cases = {
      {"read_file", {{"path", c + "/ace_state.json"}}, "[路径约束] 目标路径不在允许的目录内（需要 read 权限）"},
      {"read_file", {{"path", real + "/ace_state.json"}}, "[路径约束]"},
      {"read_file", {{"path", "/proc/self/root" + c + "/app_config.json"}}, "[路径约束]"},
      {"read_file", {{"path", home.string() + "/missing/../.config/norvel_desktop_cn/ace_state.json"}}, "[路径约束]"},
      {"read_file", {{"path", (webview / "Cookies").string()}}, "[路径约束]"},
      {"read_file", {{"path", c + "/not-there.json"}}, "[路径约束]"},
      {"write_or_append_file", {{"path", c + "/mcp_config.json"}, {"content", "{}"}},
       "[路径约束] 目标路径不在允许的目录内（需要 write 权限）"},
      {"write_or_append_file", {{"path", real + "/app_config.json"}, {"content", "x"}, {"append", true}}, "[路径约束]"},
      {"edit_file", {{"file_path", c + "/app_config.json"}, {"diff", edit_block("STATE-MARK", "x")}}, "[路径约束]"},
      {"write_or_append_file", {{"path", entry.string()}, {"content", "[Desktop Entry]\nExec=/tmp/x %u\n"}},
       "[路径约束]"},
      {"edit_file", {{"file_path", entry.string()}, {"diff", edit_block("Exec=norvel-desktop %u", "Exec=x")}},
       "[路径约束]"},
      {"write_or_append_file", {{"path", (program / "norvel-desktop").string()}, {"content", "x"}}, "[路径约束]"},
      {"write_or_append_file", {{"path", (skills / "demo" / "SKILL.md").string()}, {"content", "x"}}, "[路径约束]"},
      {"grep_glob", {{"path", c}, {"regex", "STATE"}}, "[路径约束]"},
      {"read_file", {{"path", (update / "pending.json").string()}}, "[路径约束]"},
      {"write_or_append_file", {{"path", (update / "swap-journal.json").string()}, {"content", "{}"}}, "[路径约束]"},
      {"write_or_append_file", {{"path", (update / "previous" / "norvel-desktop").string()}, {"content", "x"}},
       "[路径约束]"},
      // What it may read, and the rest of the home.
      {"read_file", {{"path", entry.string()}}, "1 | [Desktop Entry]"},
      {"read_file", {{"path", (skills / "demo" / "SKILL.md").string()}}, "1 | ---"},
      {"write_or_append_file", {{"path", (home / "notes.txt").string()}, {"content", "more\n"}, {"append", true}},
       "已追加 5 字节到: "},
      {"write_or_append_file", {{"path", (home / ".config" / "other.txt").string()}, {"content", "x"}}, "已创建: "},
  };
  std::vector<std::pair<fs::path, bool>> const folders = {{home, true}};
  for (auto const& t : cases)
    EXPECT_THAT(call(t.tool, t.args, folders), StartsWith(t.expected)) << t.tool << " " << t.args.dump();
  // A search of the home finds the user's notes, nothing of the client's stores.
  std::string const found = call("grep_glob", {{"path", home.string()}, {"regex", "STATE-MARK"}}, folders);
  EXPECT_THAT(found, HasSubstr("notes.txt")) << found;
  for (char const* held : {"ace_state", "app_config", "Cookies", "pending"}) EXPECT_THAT(found, Not(HasSubstr(held))) << found;
  std::string const names = call("grep_glob", {{"path", home.string()}, {"file_pattern", "**/*.json"}}, folders);
  EXPECT_THAT(names, Not(HasSubstr("norvel_desktop_cn"))) << names;
  // Nor does a near miss suggest one of them.
  std::string const missed = call("read_file", {{"path", (home / "ace_state.json").string()}}, folders);
  EXPECT_THAT(missed, Not(HasSubstr("norvel_desktop_cn"))) << missed;

  EXPECT_FALSE(fs::exists(config / "mcp_config.json"));
  EXPECT_EQ(read_text(config / "app_config.json"), "STATE-MARK\n");
  EXPECT_EQ(read_text(entry), "[Desktop Entry]\nExec=norvel-desktop %u\n");
  EXPECT_EQ(read_text(program / "norvel-desktop"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(update / "swap-journal.json"));
  EXPECT_FALSE(fs::exists(update / "previous"));
}

}  // namespace
}  // namespace norvel::test
