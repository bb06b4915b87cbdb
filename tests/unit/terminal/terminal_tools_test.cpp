/*
 * Calls the send, view and execute tools with JSON arguments and compares their replies and errors
 * as text, and tests the range and key parsers on their own. Live sessions are scripted actors in
 * the manager's table, and a finished one is just an output file with no table entry. An actor's
 * snapshot is set before the tool is called, because the tool takes the session's state from it.
 * What was typed is then read from the actor's recorded writes, and reports from the recording
 * server.
 */
#include "ht_integration/terminal_tools.hpp"
#include "ht_integration/special_keys.hpp"
#include "ht_integration/tools/view_range.hpp"
#include "unit/terminal/support/http_recorder.hpp"
#include "unit/terminal/support/manager_fixture.hpp"

#include <gtest/gtest.h>

namespace norvel::terminal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Short waits and limits, so that a test which runs into one of them still ends quickly.
TerminalTiming quick() {
  TerminalTiming t;
  t.input_poll = 5ms;
  t.input_file_pause = 1ms;
  t.input_settle = 50ms;
  t.input_wait = 2s;
  t.reply_limit = 500ms;
  return t;
}

class ToolsTest : public ::testing::Test {
 protected:
  ToolsTest() : f_(test::ManagerFixture::Setup{&runtime::system_clock(), quick(), {}}) {}
  // An unexpected success becomes readable text as well, so a failed comparison shows what came
  // back instead of an error.
  std::string error_of(Result<std::string> r) { return r ? "<ok: " + *r + ">" : r.error().message; }
  void write_output(std::string const& id, std::string const& text) {
    auto const file = f_.manager()->output_file_path(id).value();
    // A file stream does not create folders, and write_file would fail without a word if this one
    // were missing.
    std::filesystem::create_directories(file.parent_path());
    test::write_file(file, text);
  }
  // Errors come back in a marked string, so tests can match on the result without unwrapping it
  // first.
  std::string view(json args) {
    auto r = ht_view_output_execute(f_.manager(), args);
    return r ? *r : "<error: " + r.error().message + ">";
  }
  test::ManagerFixture f_;
};

TEST_F(ToolsTest, ArgumentErrorsComeBeforeAnySessionWork) {
  struct Case {
    char const* tool;
    json args;
    std::string error;
  };
  // No session exists in this test, so an error about an argument rather than an unknown session
  // shows which check came first. A value of the wrong type counts as missing, while blank text
  // gets an error of its own. The range is quoted trimmed: " 5-3 " is reported as '5-3'.
  std::vector<Case> const cases = {
      {"exec", json::object(), "缺少必需参数: command"},
      {"exec", json{{"command", 5}}, "缺少必需参数: command"},
      {"exec", json::array(), "缺少必需参数: command"},
      {"exec", json{{"command", " \t"}}, "参数 command 不能为空字符串"},
      {"send", json{{"input", "x"}}, "缺少必需参数: ht_session_id"},
      {"send", json{{"ht_session_id", "   "}}, "参数 ht_session_id 不能为空字符串"},
      {"send", json{{"ht_session_id", "s"}, {"input", ""}}, "必须提供 input 或 special_key 参数"},
      {"send", json{{"ht_session_id", "s"}, {"special_key", 3}}, "必须提供 input 或 special_key 参数"},
      {"view", json::object(), "缺少必需参数: ht_session_id"},
      {"view", json{{"ht_session_id", "s"}, {"range", "HEAD"}},
       "无效的 range 参数: 'HEAD'。支持: tail | head | N-M(行号区间)"},
      {"view", json{{"ht_session_id", "s"}, {"range", " 5-3 "}}, "无效的 range 参数: '5-3'，起始行号大于结束行号"},
      {"view", json{{"ht_session_id", "s"}, {"range", "0-5"}}, "无效的 range 参数: '0-5'，行号从 1 开始"},
  };
  for (auto const& c : cases) {
    std::string const tool = c.tool;
    // Any name other than exec and send falls through to the view tool.
    auto r = tool == "exec"   ? ht_execute_command_execute(f_.manager(), c.args)
             : tool == "send" ? ht_send_input_execute(f_.manager(), c.args)
                              : ht_view_output_execute(f_.manager(), c.args);
    EXPECT_EQ(error_of(r), c.error) << c.args.dump();
  }
}

TEST(ViewRange, Grammar) {
  auto lines = parse_view_range(" 10 - 20 ");
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->kind, ViewRange::Kind::Lines);
  EXPECT_EQ(lines->start, 10u);
  EXPECT_EQ(lines->end, 20u);
  // A plus sign is accepted before either number.
  auto plus = parse_view_range("+3-+5");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->start, 3u);
  // Blank text means the default, tail, and is no error.
  EXPECT_EQ(parse_view_range("  ")->kind, ViewRange::Kind::Tail);
  EXPECT_EQ(parse_view_range("head")->kind, ViewRange::Kind::Head);
  for (std::string bad : {"a-5", "-5", "5-", "1-2-3", "0-a", "99999999999999999999-1"})
    EXPECT_EQ(parse_view_range(bad).error().message,
              "无效的 range 参数: '" + bad + "'，行号区间格式为 N-M（1-indexed）")
        << bad;
}

TEST(SpecialKeys, NamesInAnyCase) {
  EXPECT_EQ(*special_key_bytes("C-c"), SpecialKey::CtrlC);
  EXPECT_EQ(*special_key_bytes("CTRL-C"), SpecialKey::CtrlC);
  EXPECT_EQ(*special_key_bytes("ctrl+D"), SpecialKey::CtrlD);
  EXPECT_EQ(*special_key_bytes("c-z"), SpecialKey::CtrlZ);
  EXPECT_EQ(*special_key_bytes("ENTER"), SpecialKey::Enter);
  EXPECT_EQ(*special_key_bytes("return"), SpecialKey::Enter);
  EXPECT_EQ(*special_key_bytes("Tab"), SpecialKey::Tab);
  // A space is no separator between ctrl and the letter, unlike "-" and "+". The message quotes
  // the name as it was given.
  EXPECT_EQ(special_key_bytes("ctrl c").error().display(),
            "内部错误: 未知的特殊按键: 'ctrl c', 支持: C-c, C-d, C-z, Enter, Tab");
  EXPECT_FALSE(special_key_bytes("esc"));
}

TEST_F(ToolsTest, ViewOfAFinishedSessionNumbersItsFileLines) {
  std::string text;
  // Lines end in CR LF, and the expected texts below show that the CR is not part of a line.
  for (int i = 1; i <= 150; ++i) text += "line " + std::to_string(i) + "\r\n";
  write_output("done", text);
  EXPECT_TRUE(view({{"ht_session_id", "done"}, {"range", "100-300"}}).starts_with("会话ID: done\n状态: Exited\n总行数: 150\n"));
  // Numbers are padded to the width of the largest one shown, so 98 gets a leading space beside
  // 100.
  auto range = view({{"ht_session_id", "done"}, {"range", "98-100"}});
  EXPECT_TRUE(range.ends_with("显示: 行号 98-100 (实际 98-100)\n\n--- 内容 ---\n 98| line 98\n 99| line 99\n100| line 100\n"))
      << range;
  // A range wholly past the end is no error: it gives 0-0 and an empty body.
  EXPECT_TRUE(view({{"ht_session_id", "done"}, {"range", "200-300"}})
                  .ends_with("显示: 行号 200-300 (实际 0-0)\n\n--- 内容 ---\n(空)\n"));
  auto kw = view({{"ht_session_id", "done"}, {"range", "100-300"}, {"keyword", "line 12"}});
  EXPECT_TRUE(kw.find("匹配: 区间内 10 行，本次返回 10 行 (关键词 \"line 12\")\n") != std::string::npos) << kw;
  EXPECT_TRUE(kw.find("120| line 120\n") != std::string::npos);
  EXPECT_TRUE(kw.ends_with("\n[区间 行号 100-300 (实际 100-150) 共 51 行，命中 10 行，本次返回 10 行 / 80 字符]\n")) << kw;
  auto none = view({{"ht_session_id", "done"}, {"keyword", "nothing like it"}});
  EXPECT_TRUE(none.ends_with("匹配: 区间内 0 行，本次返回 0 行 (关键词 \"nothing like it\")\n\n--- 内容 ---\n(无匹配行)\n"));
}

TEST_F(ToolsTest, ViewCutsToTheBudget) {
  std::string many;
  for (int i = 0; i < 6000; ++i) many += "x\n";
  write_output("many", many);
  auto tail = view({{"ht_session_id", "many"}});
  EXPECT_TRUE(tail.find("显示: tail (从末尾按 5000 字符返回)\n\n--- 内容 ---\n1001| x\n") != std::string::npos);
  EXPECT_TRUE(tail.ends_with("6000| x\n\n[输出共 6000 行 / 6000 字符，本次返回 1001-6000 行 / 5000 字符，内容过多已截断]\n"));

  // A single line over the budget is cut inside. The three dots count towards it, 3 + 4997 = 5000,
  // and stand at the end that was cut: in front for tail, behind for head.
  write_output("wide", std::string(12000, 'w'));
  EXPECT_TRUE(view({{"ht_session_id", "wide"}})
                  .ends_with("1| ..." + std::string(4997, 'w') +
                             "\n\n[输出共 1 行 / 12000 字符，本次返回 1-1 行 / 5000 字符，内容过多已截断]\n"));
  EXPECT_TRUE(view({{"ht_session_id", "wide"}, {"range", "head"}}).find("1| " + std::string(4997, 'w') + "...\n") !=
              std::string::npos);

  // An empty file has 0 lines, and the keyword is then not mentioned at all.
  write_output("empty", "");
  EXPECT_TRUE(view({{"ht_session_id", "empty"}, {"keyword", "x"}})
                  .ends_with("总行数: 0\n显示: (空)\n\n--- 内容 ---\n"));
  // The blank last line is counted in the total of 2 but not shown.
  write_output("blank-tail", "a\n\n");
  auto blank = view({{"ht_session_id", "blank-tail"}});
  EXPECT_TRUE(blank.find("总行数: 2\n") != std::string::npos);
  EXPECT_TRUE(blank.ends_with("--- 内容 ---\n1| a\n"));
}

TEST_F(ToolsTest, ViewOfUnknownOrEscapingIdsIsNotFound) {
  // An id with path parts gets the same answer as an unknown one, with the id repeated unchanged.
  for (std::string id : {"nope", "..\\..\\secrets", "C:\\x", "../../etc/passwd"})
    EXPECT_EQ(error_of(ht_view_output_execute(f_.manager(), {{"ht_session_id", id}})),
              "读取会话输出失败: 会话未找到: 会话 " + id + " 的输出文件不存在");
}

TEST_F(ToolsTest, ViewOfALiveSessionWithoutFileUsesItsSnapshotAndShowsTheWatch) {
  auto actor = f_.add_session("live");
  // No output file is written here, so the two lines shown can only come from this snapshot.
  actor->set(StatusSnapshot{SessionStatus::running(), "first\nsecond", 2, 0, 10, true});
  // This watch is what adds the line in brackets to the reply.
  f_.manager()->watches().insert("live", f_.manager()->watches().next_token(), {});
  EXPECT_EQ(view({{"ht_session_id", "live"}}),
            "会话ID: live\n状态: Running\n(后台监护中: 再次等待输入或命令结束时会主动通知你，无需用 ht_view_output 主动轮询)\n"
            "总行数: 2\n显示: tail (从末尾按 5000 字符返回)\n\n--- 内容 ---\n1| first\n2| second\n");
}

TEST_F(ToolsTest, SendInputTypesTheLineAndReturnsWhenTheCommandEnds) {
  test::HttpRecorder recorder;
  WatchContext ctx{"flow-1", "u", "t", recorder.base_url(), "cmd", runtime::system_clock().steady_now()};
  auto actor = f_.add_session("s1", ctx, "flow-1");
  // The actor reports the end from the start, so the tool finds the command finished when it looks
  // after typing.
  actor->set(StatusSnapshot{SessionStatus::completed(9), "yes\ndone", 2, 0, 5, true});
  auto reply = ht_send_input_execute(f_.manager(), {{"ht_session_id", "s1"}, {"input", "yes"}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "会话ID: s1\n状态: Completed\n退出码: 9\n输入已发送，命令已结束\n输出(末尾):\nyes\ndone");
  // Input without a line end gets one CR, the byte the Enter key sends.
  EXPECT_EQ(actor->writes(), (std::vector<std::string>{"yes\r"}));
  // Once it sees the command end, the tool takes the session out of the table and a "finished"
  // report is sent.
  EXPECT_FALSE(f_.run(f_.manager()->contains("s1")));
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_TRUE(recorder.requests()[0].body.find(R"("status":"finished")") != std::string::npos);
}

TEST_F(ToolsTest, EveryLineEndOfTheInputIsOneEnter) {
  // CR LF becomes a single CR, also in the middle of the input, and a lone LF stays as it is.
  // Nothing is added when the input already ends a line.
  std::vector<std::pair<std::string, std::string>> const cases = {
      {"yes", "yes\r"}, {"yes\n", "yes\n"}, {"yes\r\n", "yes\r"}, {"yes\r", "yes\r"}, {"a\r\nb\r\n", "a\rb\r"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case has its own session, because a finished one leaves the table and an actor's writes
    // would pile up.
    std::string const id = "s" + std::to_string(i);
    auto actor = f_.add_session(id);
    actor->set(StatusSnapshot{SessionStatus::completed(0), "", 0, 0, 5, false});
    ASSERT_TRUE(ht_send_input_execute(f_.manager(), {{"ht_session_id", id}, {"input", cases[i].first}}));
    EXPECT_EQ(actor->writes(), (std::vector<std::string>{cases[i].second})) << i;
  }
}

TEST_F(ToolsTest, SendInputReturnsOnANewPromptAndHandsTheSessionBackToTheWatchdog) {
  test::HttpRecorder recorder;
  WatchContext ctx{"flow-1", "u", "t", recorder.base_url(), "cmd", runtime::system_clock().steady_now()};
  auto actor = f_.add_session("s1", ctx, "flow-1");
  // The 1500 filler characters make the output longer than the part a reply quotes, which is why
  // the quote starts with dots.
  actor->set(StatusSnapshot{SessionStatus::waiting({"Password:", PromptType::Password}),
                            std::string(1500, 'p') + "\nPassword:", 2, 4, 200, true});
  auto reply = ht_send_input_execute(f_.manager(), {{"ht_session_id", "s1"}, {"input", "wrong\n"}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(reply->starts_with("会话ID: s1\n状态: WaitingInput(Password): Password:\n输入已发送\n当前输出(末尾):\n..."));
  EXPECT_TRUE(reply->ends_with("Password:\n\n提示: 会话仍未结束，后台监护中——再次等待输入或命令结束时会主动通知你，无需用 ht_view_output 主动轮询。"));
  EXPECT_EQ(actor->writes(), (std::vector<std::string>{"wrong\n"})) << "a line feed at the end is kept as it is";
  // The test never registered a watch, so this one was set up by the send call.
  EXPECT_TRUE(f_.manager()->watches().is_watched("s1"));
  EXPECT_TRUE(f_.run(f_.manager()->contains("s1")));
  // Removes that watch again, so that none is left when the fixture shuts down.
  f_.manager()->watches().unregister_watch("s1");
}

TEST_F(ToolsTest, SendInputErrors) {
  auto actor = f_.add_session("s1");
  actor->set(StatusSnapshot{SessionStatus::running(), "", 0, 0, 0, false});
  EXPECT_EQ(error_of(ht_send_input_execute(f_.manager(), {{"ht_session_id", "zz"}, {"input", "x"}})),
            "发送输入失败: 会话未找到: 会话 zz 不存在或已结束");
  // Input and special key together are refused, even though each would be valid alone.
  EXPECT_EQ(error_of(ht_send_input_execute(f_.manager(),
                                           {{"ht_session_id", "s1"}, {"input", "x"}, {"special_key", "C-c"}})),
            "发送输入失败: 内部错误: input 与 special_key 只能二选一，请只传其中一个（终止命令只传 special_key=\"C-c\"）");
  EXPECT_EQ(error_of(ht_send_input_execute(f_.manager(), {{"ht_session_id", "s1"}, {"special_key", "Esc"}})),
            "发送输入失败: 内部错误: 未知的特殊按键: 'Esc', 支持: C-c, C-d, C-z, Enter, Tab");
  // None of the refused calls may have typed anything into the live session.
  EXPECT_TRUE(actor->writes().empty());
}

TEST_F(ToolsTest, InterruptDestroysTheSession) {
  auto handle = std::make_shared<test::RecordingKillHandle>();
  auto actor = f_.add_session("s1", {}, {}, handle);
  // Ctrl+C takes the kill path instead of being typed: the handle is terminated, the actor is told
  // to shut down and the entry is gone when the call returns.
  auto reply = ht_send_input_execute(f_.manager(), {{"ht_session_id", "s1"}, {"special_key", "Ctrl+C"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "会话ID: s1\n状态: Exited\n输入已发送，命令已结束") << "a killed command has no status";
  EXPECT_FALSE(f_.run(f_.manager()->contains("s1")));
  ASSERT_TRUE(test::eventually([&] { return handle->terminated == 1 && actor->shutdowns() == 1; }));
  EXPECT_TRUE(actor->writes().empty()) << "nothing is typed for C-c";
  // A second interrupt finds no session and fails like any unknown id.
  EXPECT_EQ(error_of(ht_send_input_execute(f_.manager(), {{"ht_session_id", "s1"}, {"special_key", "C-c"}})),
            "发送输入失败: 会话未找到: 会话 s1 不存在或已结束");
}

// An actor that is slow to answer still runs its command: the session is neither closed nor
// shown as ended.
TEST_F(ToolsTest, AnActorThatIsSlowToAnswerKeepsItsSession) {
  auto actor = f_.add_session("s1");
  write_output("s1", "from the file\n");
  actor->set(StatusSnapshot{SessionStatus::running(), "x", 1, 0, 0, false});
  // From here on the actor holds snapshot requests unanswered, but still takes writes and answers
  // status requests.
  actor->go_silent();
  auto reply = ht_send_input_execute(f_.manager(), {{"ht_session_id", "s1"}, {"input", "go"}});
  ASSERT_TRUE(reply);
  // With no snapshot to quote, the reply ends without an output part.
  EXPECT_EQ(*reply, "会话ID: s1\n状态: Running\n输入已发送");
  EXPECT_TRUE(f_.run(f_.manager()->contains("s1")));
  EXPECT_EQ(actor->shutdowns(), 0);
  // The output file exists, but the session is still in the table, so the view must not take it
  // for a finished one.
  EXPECT_TRUE(view({{"ht_session_id", "s1"}}).starts_with("会话ID: s1\n状态: Running\n")) << "not Exited";
}

}  // namespace
}  // namespace norvel::terminal
