// File tools called through the dispatch for a flow with folders: paths are resolved as the
// kernel resolves them, and the object a body opens is the one that was checked, even with a
// link swapped back and forth while the calls run.
#include "builtin_tools/dispatch.hpp"

#include "sandbox/flow_sandbox.hpp"
#include "tool_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace norvel::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class CacheHitGrants final : public sandbox::FlowAceGrants {
 public:
  Result<sandbox::AceSetupStatus> ensure_flow_aces(std::string const&,
                                                   std::vector<common::FolderAceConfig> const&) override {
    return sandbox::AceSetupStatus::CacheHit;
  }
};

// root/allowed/{file.txt, sub/peek.txt ("inside"), in -> sub, out -> ../outside,
//               self -> <root>/allowed}
// root/outside/peek.txt ("SECRET")
class ConfinedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox::set_flow_ace_grants(std::make_shared<CacheHitGrants>());
    fs::create_directories(allowed() / "sub");
    fs::create_directories(outside());
    write_text(allowed() / "file.txt", "in the folder\n");
    write_text(allowed() / "sub" / "peek.txt", "inside\n");
    write_text(outside() / "peek.txt", "SECRET\n");
    fs::create_directory_symlink("sub", allowed() / "in");
    fs::create_directory_symlink("../outside", allowed() / "out");
    fs::create_directory_symlink(allowed(), allowed() / "self");
  }
  void TearDown() override {
    sandbox::set_flow_ace_grants(nullptr);
    sandbox::flow_sandbox_registry().remove("flow-confined");
  }

  fs::path allowed() const { return cfg.dir().parent_path() / "allowed"; }
  fs::path outside() const { return cfg.dir().parent_path() / "outside"; }

  // The call as the platform sends it for a flow whose only folder is `allowed`.
  Result<json> call(std::string const& tool, json args) {
    args["_SYS_FLOW_ID"] = "flow-confined";
    args["_SYS_SECURITY_DIRS"] =
        json::array({{{"path", allowed().string()}, {"read", true}, {"write", true}, {"is_workdir", true}}}).dump();
    return tools::dispatch_builtin_tool(tool, std::move(args));
  }
  static std::string text_of(Result<json> const& r) {
    return r ? (*r)["content"][0]["text"].get<std::string>() : r.error().message;
  }
  std::vector<std::string> outside_names() const {
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(outside())) names.push_back(e.path().filename().string());
    return names;
  }

  ConfigFolder cfg;
};

std::string edit_block(std::string const& search, std::string const& replace) {
  return "<<<<<<< SEARCH\n" + search + "\n=======\n" + replace + "\n>>>>>>> REPLACE\n";
}

TEST_F(ConfinedFilesTest, DotDotAfterALinkLeavesTheLinksTarget) {
  std::string const a = allowed().string();
  struct Case {
    std::string tool;
    json args;
    std::string expected;  // the start of the answer's text
  };
  std::vector<Case> const cases = {
      // out/.. is root, not allowed: the kernel reads root/outside/peek.txt.
      {"read_file", {{"path", a + "/out/../outside/peek.txt"}}, "[路径约束]"},
      {"write_or_append_file", {{"path", a + "/out/../planted.txt"}, {"content", "x"}}, "[路径约束]"},
      {"edit_file", {{"file_path", a + "/out/../outside/peek.txt"}, {"diff", edit_block("SECRET", "CHANGED")}},
       "[路径约束]"},
      {"read_file", {{"path", a + "/out/peek.txt"}}, "[路径约束]"},
      // Links that stay inside, and one to the granted folder itself, still pass.
      {"read_file", {{"path", a + "/in/../file.txt"}}, "1 | in the folder"},
      {"read_file", {{"path", a + "/self/in/peek.txt"}}, "1 | inside"},
      {"write_or_append_file", {{"path", a + "/self/new/made.txt"}, {"content", "made"}}, "已创建: "},
      {"write_or_append_file", {{"path", a + "/in/../file.txt"}, {"content", "more"}, {"append", true}},
       "已追加 4 字节到: "},
      {"edit_file", {{"file_path", a + "/in/peek.txt"}, {"diff", edit_block("inside", "edited")}}, ""},
  };
  for (auto const& c : cases) {
    auto const r = call(c.tool, c.args);
    EXPECT_THAT(text_of(r), StartsWith(c.expected)) << c.tool << " " << c.args.dump();
  }
  EXPECT_EQ(outside_names(), std::vector<std::string>{"peek.txt"});
  EXPECT_FALSE(fs::exists(allowed().parent_path() / "planted.txt"));
  EXPECT_EQ(read_text(outside() / "peek.txt"), "SECRET\n");
  EXPECT_EQ(read_text(allowed() / "new" / "made.txt"), "made");
  EXPECT_EQ(read_text(allowed() / "file.txt"), "in the folder\nmore");
  EXPECT_EQ(read_text(allowed() / "sub" / "peek.txt"), "edited\n");
}

TEST_F(ConfinedFilesTest, PathsTheKernelWouldRefuseAreRefused) {
  std::string const a = allowed().string();
  std::string const nul(1, '\0');
  struct Case {
    std::string tool;
    json args;
    std::string expected;  // the start of the answer's text
  };
  std::vector<Case> const cases = {
      // A missing name before "..": as text "missing/.." would vanish and leave "out" inside.
      {"read_file", {{"path", a + "/missing/../out/peek.txt"}}, "[路径约束]"},
      {"ht_execute_command", {{"cwd", a + "/missing/../out"}, {"command", "pwd"}}, "[路径约束]"},
      {"write_or_append_file", {{"path", a + "/missing/../out/new.txt"}, {"content", "x"}}, "[路径约束]"},
      // A trailing separator: on a file the kernel refuses the name, on a new name it makes no file.
      {"write_or_append_file", {{"path", a + "/file.txt/"}, {"content", "x"}}, "[路径约束]"},
      {"edit_file", {{"file_path", a + "/file.txt/"}, {"diff", edit_block("in the folder", "x")}}, "[路径约束]"},
      {"write_or_append_file", {{"path", a + "/new.txt/"}, {"content", "x"}}, "写入文件失败: Is a directory"},
      // A NUL byte would cut the name to allowed/file.txt.
      {"write_or_append_file", {{"path", a + "/file.txt" + nul + ".png"}, {"content", "x"}},
       "路径参数为空，请提供有效的文件/目录路径"},
      {"edit_file", {{"file_path", a + "/file.txt" + nul + "/../x"}, {"diff", edit_block("in the folder", "x")}},
       "路径参数为空，请提供有效的文件/目录路径"},
      {"read_file", {{"path", a + "/file.txt" + nul}}, "路径参数为空，请提供有效的文件/目录路径"},
      {"grep_glob", {{"path", a + nul + "/.."}, {"regex", "x"}}, "路径参数为空，请提供有效的文件/目录路径"},
  };
  for (auto const& c : cases) {
    auto const r = call(c.tool, c.args);
    EXPECT_THAT(text_of(r), StartsWith(c.expected)) << c.tool << " " << c.args.dump();
  }
  EXPECT_EQ(read_text(allowed() / "file.txt"), "in the folder\n");
  EXPECT_FALSE(fs::exists(allowed() / "new.txt"));
  EXPECT_FALSE(fs::exists(allowed() / "missing"));
  EXPECT_EQ(outside_names(), std::vector<std::string>{"peek.txt"});
}

TEST_F(ConfinedFilesTest, AHardLinkToAFileOutsideKeepsItsContent) {
  // Three more names of outside/peek.txt inside the folder, one per writing tool.
  for (char const* name : {"append.txt", "write.txt", "edit.txt"})
    fs::create_hard_link(outside() / "peek.txt", allowed() / name);
  std::string const a = allowed().string();
  EXPECT_THAT(text_of(call("write_or_append_file", {{"path", a + "/append.txt"}, {"content", "more\n"}, {"append", true}})),
              StartsWith("已追加 5 字节到: "));
  EXPECT_THAT(text_of(call("write_or_append_file", {{"path", a + "/write.txt"}, {"content", "new\n"}})),
              StartsWith("已覆盖写入: "));
  EXPECT_THAT(text_of(call("edit_file", {{"file_path", a + "/edit.txt"}, {"diff", edit_block("SECRET", "EDITED")}})),
              StartsWith("已成功应用所有 1 个块"));
  EXPECT_EQ(read_text(outside() / "peek.txt"), "SECRET\n");
  EXPECT_EQ(read_text(allowed() / "append.txt"), "SECRET\nmore\n");
  EXPECT_EQ(read_text(allowed() / "write.txt"), "new\n");
  EXPECT_EQ(read_text(allowed() / "edit.txt"), "EDITED\n");
  EXPECT_EQ(fs::hard_link_count(outside() / "peek.txt"), 1u);

  // Without folder limits an append is made in place, as on any file.
  fs::create_hard_link(outside() / "peek.txt", allowed() / "plain.txt");
  EXPECT_THAT(text_of(tools::dispatch_builtin_tool(
                  "write_or_append_file", {{"path", a + "/plain.txt"}, {"content", "+"}, {"append", true}})),
              StartsWith("已追加 1 字节到: "));
  EXPECT_EQ(read_text(outside() / "peek.txt"), "SECRET\n+");
}

TEST_F(ConfinedFilesTest, ALinkSwappedDuringTheCallsNeverReachesOutside) {
  // "l" flips between sub (inside) and ../outside; each flip renames a fresh link over it, so
  // "l" always exists and the swap can land between any check and any use.
  fs::create_directory_symlink("sub", allowed() / "l");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    bool to_outside = true;
    while (!stop.load()) {
      fs::path const next = allowed() / ".l.next";
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_directory_symlink(to_outside ? "../outside" : "sub", next, ec);
      fs::rename(next, allowed() / "l", ec);
      to_outside = !to_outside;
    }
  });

  std::string const l = (allowed() / "l").string();
  int inside_reads = 0;
  // One call per round, the three tools in turn.
  for (int round = 0; round < 1000; ++round) {
    if (round % 3 == 0) {
      auto read = text_of(call("read_file", {{"path", l + "/peek.txt"}}));
      ASSERT_THAT(read, ::testing::Not(HasSubstr("SECRET"))) << "round " << round;
      if (read.find("inside") != std::string::npos) ++inside_reads;
    } else if (round % 3 == 1) {
      (void)call("write_or_append_file", {{"path", l + "/w" + std::to_string(round % 4) + ".txt"}, {"content", "w"}});
    } else {
      (void)call("edit_file", {{"file_path", l + "/peek.txt"}, {"diff", edit_block("SECRET", "CHANGED")}});
    }
  }
  stop = true;
  swapper.join();

  EXPECT_EQ(outside_names(), std::vector<std::string>{"peek.txt"});
  EXPECT_EQ(read_text(outside() / "peek.txt"), "SECRET\n");
  // The calls were not simply all refused: those that met the inside link went through.
  EXPECT_GT(inside_reads, 0);
}

TEST_F(ConfinedFilesTest, GrepGlobsWalkStaysInTheFolderWhileAFolderIsSwappedForALink) {
  std::string const a = allowed().string();
  // Links inside are walked, the one leading out is not.
  std::string const found = text_of(call("grep_glob", {{"path", a}, {"regex", "SECRET|inside"}}));
  EXPECT_THAT(found, HasSubstr("inside"));
  EXPECT_THAT(found, ::testing::Not(HasSubstr("SECRET")));

  // "d" turns between a real folder of the grant and a link to the outside folder; the walk
  // lists "d" and opens its files after it saw a real folder there.
  fs::create_directories(allowed() / "d");
  write_text(allowed() / "d" / "mine.txt", "inside\n");
  fs::create_directory_symlink("../outside", allowed() / ".link_d");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop.load()) {
      fs::rename(allowed() / "d", allowed() / ".real_d", ec);
      fs::rename(allowed() / ".link_d", allowed() / "d", ec);
      fs::rename(allowed() / "d", allowed() / ".link_d", ec);
      fs::rename(allowed() / ".real_d", allowed() / "d", ec);
    }
  });
  int inside = 0;
  for (int round = 0; round < 1000; ++round) {
    if (round % 2 == 0) {
      std::string const text = text_of(call("grep_glob", {{"path", a}, {"regex", "SECRET|inside"}}));
      ASSERT_THAT(text, ::testing::Not(HasSubstr("SECRET"))) << "round " << round;
      if (text.find("mine.txt") != std::string::npos) ++inside;
    } else {
      std::string const names = text_of(call("grep_glob", {{"path", a}, {"file_pattern", "*.txt"}}));
      ASSERT_THAT(names, ::testing::Not(HasSubstr("d/peek.txt"))) << "round " << round;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(inside, 0);
}

}  // namespace
}  // namespace norvel::test
