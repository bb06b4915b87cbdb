// The dispatch of built-in tool calls: results, failure classes, the cap, and what is recorded.
#include "builtin_tools/dispatch.hpp"

#include "builtin_tools/registry.hpp"
#include "runtime/fake_clock.hpp"
#include "tool_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace norvel::test {
namespace {

using nlohmann::json;
using tools::dispatch_builtin_tool;
using tools::dispatch_tool;
using ::testing::HasSubstr;
using ::testing::Not;

// Here n counts copies of unit, not bytes or characters: repeat("中文", 10000) gives 20000
// characters in 60000 bytes. With n = 0 the result is empty.
std::string repeat(std::string const& unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Uses EXPECT because ASSERT macros need a function that returns void. The caller therefore goes
// on after a wrong count: with no file it gets an empty path, with several the first one.
fs::path only_file(fs::path const& dir) {
  auto files = files_in(dir);
  EXPECT_EQ(files.size(), 1u) << dir;
  return files.empty() ? fs::path() : files.front();
}

// A failing call leaves two kinds of file in the failures folder, told apart by "_error_trace_" in
// the name. This returns the first file without that mark, or an empty path, so a test that makes
// several failures must look the files up by name instead.
fs::path failure_record(ConfigFolder const& cfg) {
  for (auto const& f : files_in(cfg.failures()))
    if (f.filename().string().find("_error_trace_") == std::string::npos) return f;
  return {};
}

// The counterpart of failure_record: the first file in the same folder whose name does carry the
// mark, or an empty path if there is none.
fs::path stage_record(ConfigFolder const& cfg) {
  for (auto const& f : files_in(cfg.failures()))
    if (f.filename().string().find("_error_trace_") != std::string::npos) return f;
  return {};
}

// GoogleTest builds a new fixture object for each test, so each one has its own ConfigFolder. The
// exact file counts below rest on that.
class DispatchTest : public ::testing::Test {
 protected:
  // Records may still be on their way to disk when dispatch_tool returns, so call this before
  // looking at the record folders, also when checking that nothing was written. On a timeout the
  // ASSERT leaves just this helper: the test is marked as failed but runs on.
  void settle() { ASSERT_TRUE(tools::wait_for_trace_writers(std::chrono::seconds(10))); }
  ConfigFolder cfg;
};

TEST_F(DispatchTest, SuccessReturnsTheOutputObjectAndLeavesOnlyATrace) {
  FakeTool tool("fake_echo", [](json args) { return tools::ToolOutcome(args.at("text").get<std::string>()); });
  json payload = {{"tool_name", "fake_echo"}, {"arguments", {{"text", "你好"}}}};
  // The two __trace_ members travel inside the arguments. The trace repeats them as trace_id and
  // raw_payload, and they also stay in final_args.
  json args = {{"text", "你好"}, {"__trace_id", "1700000000123"}, {"__trace_raw_payload", payload}};

  auto result = dispatch_tool(tool, args);
  ASSERT_TRUE(result) << result.error().message;
  // The comparison is of exact text. nlohmann::json keeps object keys sorted, which is why
  // "content" comes before "isError" and "text" before "type".
  EXPECT_EQ(result->dump(), R"({"content":[{"text":"你好","type":"text"}],"isError":false})");

  settle();
  EXPECT_FALSE(fs::exists(cfg.failures()));
  json expected = {{"tool", "fake_echo"}, {"status", "success"},  {"trace_id", "1700000000123"},
                   {"final_args", args},  {"raw_payload", payload}, {"output", "你好"}};
  // An empty string from oracle_mismatch means that the record agrees with the expected members;
  // otherwise the text shows up in the test's output.
  EXPECT_EQ(oracle_mismatch("trace", only_file(cfg.traces()), expected), "");
}

TEST_F(DispatchTest, ToolErrorWritesFailureStageAndTraceWithoutTheToken) {
  FakeTool tool("fake_fail", [](json) { return tools::ToolOutcome(fail(std::string("磁盘已满"))); });
  json payload = {{"tool_name", "fake_fail"}, {"arguments", {{"_SYS_AUTH_TOKEN", "tok-raw"}, {"a", 1}}}};
  // The token sits in three places: at the top, deeper under "nested", and in the raw payload. The
  // values share the prefix "tok-", so one search at the end of the test covers them all. The
  // trace id holds separators and a non-ASCII character because it also becomes part of a file
  // name.
  json args = {{"a", 1},
               {"_SYS_AUTH_TOKEN", "tok-top"},
               {"_SYS_FLOW_ID", ""},
               {"nested", {{"list", {{{"_SYS_AUTH_TOKEN", "tok-deep"}, {"b", 2}}}}}},
               {"__trace_id", "../x\\y/中"},
               {"__trace_raw_payload", payload}};

  auto result = dispatch_tool(tool, args);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "磁盘已满");
  settle();

  // Token members are dropped together with their key, not masked. The empty _SYS_FLOW_ID stays,
  // and the trace id is kept unchanged as a JSON value even though it cannot be used as it stands
  // in a file name.
  json clean_payload = {{"tool_name", "fake_fail"}, {"arguments", {{"a", 1}}}};
  json clean_args = {{"a", 1},
                     {"_SYS_FLOW_ID", ""},
                     {"nested", {{"list", {{{"b", 2}}}}}},
                     {"__trace_id", "../x\\y/中"},
                     {"__trace_raw_payload", clean_payload}};
  EXPECT_EQ(oracle_mismatch("failure", failure_record(cfg),
                            {{"tool", "fake_fail"}, {"final_args", clean_args}, {"error", "磁盘已满"}}),
            "");
  // For a hard failure the stage data carries "error"; a soft failure has "reason" there instead
  // and puts the tool's output beside "data".
  json stage_data = {{"error_type", "hard_failure"},
                     {"error", "磁盘已满"},
                     {"A_raw_payload", clean_payload},
                     {"C_final_args", clean_args}};
  EXPECT_EQ(oracle_mismatch("stage", stage_record(cfg),
                            {{"tool", "fake_fail"}, {"trace_id", "../x\\y/中"}, {"stage", "error_trace"},
                             {"data", stage_data}}),
            "");
  json trace = {{"tool", "fake_fail"},         {"status", "hard_failure"},     {"trace_id", "../x\\y/中"},
                {"final_args", clean_args},    {"raw_payload", clean_payload}, {"error", "磁盘已满"}};
  EXPECT_EQ(oracle_mismatch("trace", only_file(cfg.traces()), trace), "");

  // The unsafe characters of the trace id never reach a path outside the record folders.
  EXPECT_EQ(stage_record(cfg).parent_path(), cfg.failures());
  // Searching the raw text also finds a token that ended up under some key the comparisons above
  // don't name.
  for (auto const& dir : {cfg.traces(), cfg.failures()})
    for (auto const& f : files_in(dir)) EXPECT_THAT(read_text(f), Not(HasSubstr("tok-")));
}

TEST_F(DispatchTest, ThrowingToolBecomesAPanicTextRecordedAsAHardFailure) {
  struct Case {
    std::string name;
    FakeTool::Body body;
    std::string expected;
  };
  // One case throws a std::exception, whose what() text follows "Panic: ". The other throws an
  // int, which has no text to show, so a fixed wording takes its place. Both must come back as an
  // error result instead of leaving dispatch_tool as an exception.
  std::vector<Case> cases = {
      {"throws_text", [](json) -> tools::ToolOutcome { throw std::runtime_error("索引越界"); },
       "Panic: 索引越界"},
      {"throws_other", [](json) -> tools::ToolOutcome { throw 42; }, "Panic: Unknown panic"},
  };
  for (auto const& c : cases) {
    FakeTool tool(c.name, c.body);
    // Using the case name as both tool name and trace id keeps the files of the two calls from
    // overwriting each other, which the counts below depend on.
    auto result = dispatch_tool(tool, json{{"__trace_id", c.name}});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.expected);
  }
  settle();
  EXPECT_EQ(files_in(cfg.traces()).size(), 2u);
  // Two failing calls, each with a failure record and a stage record, make four files.
  EXPECT_EQ(files_in(cfg.failures()).size(), 4u);
}

// A soft failure has two faces: the caller gets an ordinary result with isError false, while the
// records treat the call as failed. The tool name matters, since detect_soft_failure judges the
// output of edit_file alone.
TEST_F(DispatchTest, EditFileThatChangedNothingIsASoftFailure) {
  FakeTool tool("edit_file", [](json) { return tools::ToolOutcome(std::string("文件未发生变化")); });
  json args = {{"file_path", "/nowhere/a.txt"}, {"diff", "x"}};

  auto result = dispatch_tool(tool, args);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"content":[{"text":"文件未发生变化","type":"text"}],"isError":false})");
  settle();

  std::string const reason = "文件内容未改变（search 内容未匹配到任何位置）";
  // The failure record has a single "error" text for both facts: the marked reason first, then the
  // tool's output after a separator line.
  EXPECT_EQ(oracle_mismatch("failure", failure_record(cfg),
                            {{"tool", "edit_file"},
                             {"final_args", args},
                             {"error", "[软失败] " + reason + "\n---\n工具输出:\n文件未发生变化"}}),
            "");
  auto stage = stage_record(cfg);
  // The stage file is named <trace id>_error_trace_<tool>.json. These arguments have no
  // __trace_id, so "no_trace" takes its place here and in the records' trace_id.
  EXPECT_EQ(stage.filename(), "no_trace_error_trace_edit_file.json");
  // Without a __trace_raw_payload the stage still has A_raw_payload, set to null, whereas the
  // trace expected below has no raw_payload member.
  EXPECT_EQ(oracle_mismatch("stage", stage,
                            {{"tool", "edit_file"},
                             {"trace_id", "no_trace"},
                             {"stage", "error_trace"},
                             {"soft_output", "文件未发生变化"},
                             {"data",
                              {{"error_type", "soft_failure"},
                               {"reason", reason},
                               {"A_raw_payload", nullptr},
                               {"C_final_args", args}}}}),
            "");
  EXPECT_EQ(oracle_mismatch("trace", only_file(cfg.traces()),
                            {{"tool", "edit_file"},
                             {"status", "soft_failure"},
                             {"trace_id", "no_trace"},
                             {"final_args", args},
                             {"output", "文件未发生变化"},
                             {"reason", reason}}),
            "");
}

// The warning at the front takes 30 bytes, six of ASCII and eight characters of three bytes each.
// Characters after it therefore end at 30 + 3k, and the last end within 2000 bytes is 30 + 3 * 656
// = 1998. The warning also makes this the partial kind of soft failure, with a reason other than
// that of an unchanged file.
TEST_F(DispatchTest, SoftFailureStageKeepsWholeCharactersWithinTwoThousandBytes) {
  // 1 + 3 * 667 = 2002 bytes: the cut must fall back to 1999, before the last character.
  std::string const output = "[警告: 2 个块应用失败]" + repeat("字", 700);
  FakeTool tool("edit_file", [&](json) { return tools::ToolOutcome(output); });
  ASSERT_TRUE(dispatch_tool(tool, json::object()));
  settle();
  EXPECT_EQ(oracle_mismatch("stage", stage_record(cfg),
                            {{"tool", "edit_file"},
                             {"trace_id", "no_trace"},
                             {"stage", "error_trace"},
                             {"soft_output", output},
                             {"data",
                              {{"error_type", "soft_failure"},
                               {"reason", "部分 search-replace 块应用失败"},
                               {"A_raw_payload", nullptr},
                               {"C_final_args", json::object()}}}}),
            "");
}

TEST_F(DispatchTest, LongOutputIsCutInTheTraceButReturnedWhole) {
  // 20000 characters of three bytes: under the character cap, over the trace's byte limit.
  std::string const output = repeat("长", 20000);
  FakeTool tool("fake_long", [&](json) { return tools::ToolOutcome(output); });
  // The trace id is a number on purpose. The record's trace_id falls back to "no_trace", as if
  // none were given, while final_args keeps the 7.
  auto result = dispatch_tool(tool, json{{"__trace_id", 7}});
  ASSERT_TRUE(result);
  // The returned text is compared in full, so shortening the output for the trace must not touch
  // the caller's result.
  EXPECT_EQ(result->at("content")[0].at("text"), output);
  settle();
  EXPECT_EQ(oracle_mismatch("trace", only_file(cfg.traces()),
                            {{"tool", "fake_long"},
                             {"status", "success"},
                             {"trace_id", "no_trace"},
                             {"final_args", {{"__trace_id", 7}}},
                             {"output", output}}),
            "");
}

TEST_F(DispatchTest, ArgumentsThatAreNoObjectReachTheToolUnchanged) {
  json seen;
  FakeTool tool("fake_seen", [&](json args) {
    seen = args;
    return tools::ToolOutcome(std::string("ok"));
  });
  // The parentheses matter: json{"just text"} would build an array with one element. A plain
  // string has no members to read a trace id or payload from, and the call must still run and be
  // traced.
  ASSERT_TRUE(dispatch_tool(tool, json("just text")));
  EXPECT_EQ(seen, json("just text"));
  settle();
  EXPECT_EQ(oracle_mismatch("trace", only_file(cfg.traces()),
                            {{"tool", "fake_seen"},
                             {"status", "success"},
                             {"trace_id", "no_trace"},
                             {"final_args", "just text"},
                             {"output", "ok"}}),
            "");
}

TEST_F(DispatchTest, TerminalInputAndSecretMembersStayOutOfTheRecords) {
  json seen;
  // The body fails so that the failure and stage records are written as well as the trace, and the
  // search at the end covers all three.
  FakeTool tool("ht_send_input", [&](json args) {
    seen = args;
    return tools::ToolOutcome(fail(std::string("发送输入失败: 会话不存在")));
  });
  // Each member tests another rule: typed input, the token, and two secrets recognised inside a
  // nested object. "max_tokens" is the counterexample, an ordinary setting whose name merely
  // resembles a secret.
  json args = {{"ht_session_id", "s-1"},
               {"input", "hunter2-typed"},
               {"_SYS_AUTH_TOKEN", "tok-1"},
               {"options", {{"apiKey", "k-secret-1"}, {"db_password", "p-secret-2"}, {"max_tokens", 5}}}};
  ASSERT_FALSE(dispatch_tool(tool, args));
  EXPECT_EQ(seen, args) << "the tool itself receives every member";
  settle();

  // The token member disappears, while the other secrets keep their key and get a placeholder
  // value. max_tokens keeps its 5.
  json masked = {{"ht_session_id", "s-1"},
                 {"input", "<redacted>"},
                 {"options", {{"apiKey", "<redacted>"}, {"db_password", "<redacted>"}, {"max_tokens", 5}}}};
  EXPECT_EQ(oracle_mismatch("failure", failure_record(cfg),
                            {{"tool", "ht_send_input"}, {"final_args", masked}, {"error", "发送输入失败: 会话不存在"}}),
            "");
  for (auto const& dir : {cfg.traces(), cfg.failures()}) {
    for (auto const& f : files_in(dir)) {
      auto const text = read_text(f);
      // Fragments are searched for instead of full values, so a secret that was cut short in a
      // record would still be found.
      for (auto secret : {"hunter2", "tok-1", "k-secret", "p-secret"}) EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
  }
}

TEST_F(DispatchTest, UnknownToolAndRefusedCallsWriteNothing) {
  // Tool names are matched with their case: "Read_file" is unknown although "read_file" exists.
  auto unknown = dispatch_builtin_tool("Read_file", json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "内置工具 'Read_file' 不存在");

  bool ran = false;
  // The fake borrows a real name because the path check picks the argument to test by tool name;
  // an unfamiliar name would pass unchecked.
  FakeTool tool("read_file", [&](json) {
    ran = true;
    return tools::ToolOutcome(std::string("content"));
  });
  auto const allowed = cfg.scratch() / "allowed";
  fs::create_directories(allowed);
  json dirs = json::array({{{"path", allowed.string()}, {"read", true}}});
  // The folder list is passed as JSON text, hence dirs.dump(), and not as a nested array.
  json args = {{"path", "/etc/hostname"}, {"_SYS_FLOW_ID", "flow-refuse"}, {"_SYS_SECURITY_DIRS", dirs.dump()}};
  auto refused = dispatch_tool(tool, args);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, ::testing::StartsWith("[路径约束]"));
  EXPECT_FALSE(ran);

  settle();
  // Not even the folder may exist: a call refused before the tool runs leaves no trace, unlike one
  // whose tool ran and failed.
  EXPECT_FALSE(fs::exists(cfg.traces()));
  EXPECT_FALSE(fs::exists(cfg.failures()));
}

TEST_F(DispatchTest, RelativePathsReachTheToolResolvedAgainstTheWorkFolder) {
  json seen;
  FakeTool tool("read_file", [&](json args) {
    seen = args;
    return tools::ToolOutcome(std::string("ok"));
  });
  ASSERT_TRUE(dispatch_tool(tool, json{{"path", "src/a.txt"}, {"_SYS_WORK_DIR", "/w"}}));
  // The tool sees the joined path, "/w" plus "src/a.txt", so its body needs no knowledge of the
  // work folder.
  EXPECT_EQ(seen.at("path"), "/w/src/a.txt");
}

TEST_F(DispatchTest, RecordsAreNamedByTheTimeStampAndTimedByTheToolsRun) {
  runtime::FakeClock clock(runtime::Clock::SystemTime(std::chrono::milliseconds(1'700'000'000'123)));
  // The record clock is set through a pointer to a local object, so it has to be taken back before
  // this test's clock goes out of scope.
  tools::set_record_clock(&clock);
  int calls = 0;
  FakeTool tool("edit_file", [&](json) {
    // Only the first call moves the clock. The 999 microseconds show that times are cut and not
    // rounded: 123 + 1500.999 ms gives a stamp ending in 1623 and a duration of 1500. Later calls
    // run within that same millisecond.
    if (++calls == 1) clock.advance(std::chrono::microseconds(1'500'999));
    return tools::ToolOutcome(fail("第 " + std::to_string(calls) + " 次失败"));
  });
  ASSERT_FALSE(dispatch_tool(tool, json::object()));
  settle();
  auto const trace = only_file(cfg.traces());
  // The stamp is the time after the tool's run, 1700000000123 + 1500, not the time at which the
  // call began.
  EXPECT_EQ(trace.filename(), "1700000001623_edit_file__no_trace.json");
  auto const record = json::parse(read_text(trace));
  EXPECT_EQ(record.at("duration_ms"), 1500);
  // 1700000001 seconds are 19675 whole days and 80001 seconds, which is 22:13:21; the milliseconds
  // follow from the stamp.
  EXPECT_EQ(record.at("datetime"), "epoch_days=19675 22:13:21.623Z");

  // Failures within the same millisecond share their file names: the later one remains.
  ASSERT_FALSE(dispatch_tool(tool, json::object()));
  ASSERT_FALSE(dispatch_tool(tool, json::object()));
  settle();
  // Comes after settle(), so that no writer is still at work when the clock is exchanged.
  tools::set_record_clock(nullptr);
  auto const failure = cfg.failures() / "1700000001623_edit_file.json";
  // Three failures leave two files. The failure name holds the stamp and the tool, and the stage
  // name holds no time at all, so both repeat. The vectors are compared in order, which expects
  // files_in to list the name starting with "1" before the one starting with "n".
  EXPECT_EQ(files_in(cfg.failures()),
            (std::vector<fs::path>{failure, cfg.failures() / "no_trace_error_trace_edit_file.json"}));
  EXPECT_EQ(json::parse(read_text(failure)).at("error"), "第 3 次失败");
}

TEST_F(DispatchTest, EditFileRunsThroughTheDispatchInsideTheWorkFolder) {
  auto const work = cfg.scratch() / "work";
  fs::create_directories(work);
  write_text(work / "notes.txt", "alpha\nbeta\n");
  auto const dirs = json::array({{{"path", work.string()}, {"write", true}, {"is_workdir", true}}}).dump();
  // file_path is relative on purpose: it has to be joined to _SYS_WORK_DIR before the check
  // against _SYS_SECURITY_DIRS, or the write right on the work folder would not cover it.
  json args = {{"file_path", "notes.txt"},
               {"diff", "<<<<<<< SEARCH\nbeta\n=======\ngamma\n>>>>>>> REPLACE"},
               {"_SYS_WORK_DIR", work.string()},
               {"_SYS_FLOW_ID", "flow-edit"},
               {"_SYS_SECURITY_DIRS", dirs}};

  auto result = dispatch_builtin_tool("edit_file", args);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->at("isError"), false);
  EXPECT_EQ(read_text(work / "notes.txt"), "alpha\ngamma\n");

  settle();
  EXPECT_EQ(json::parse(read_text(only_file(cfg.traces()))).at("status"), "success");

  // A file outside the flow's folders is refused before the body runs.
  auto const outside = cfg.scratch() / "outside.txt";
  // The file contains the very text the next diff searches for, so an edit that did run would
  // change it. The unchanged content below thus shows that the body was not reached.
  write_text(outside, "beta\n");
  args["file_path"] = outside.string();
  args["diff"] = "<<<<<<< SEARCH\nbeta\n=======\nx\n>>>>>>> REPLACE";
  auto refused = dispatch_builtin_tool("edit_file", args);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, ::testing::StartsWith("[路径约束]"));
  EXPECT_EQ(read_text(outside), "beta\n");
}

TEST_F(DispatchTest, FileToolsRunThroughTheDispatchUnderTheFlowsFolders) {
  auto const work = cfg.scratch() / "work";
  auto const secret = cfg.scratch() / "secret";
  fs::create_directories(work / "src");
  fs::create_directories(secret);
  write_text(work / "src" / "main.txt", "needle here\n");
  write_text(secret / "hidden.txt", "needle there\n");
  // The link lies inside the granted tree but leads out of it, and the file behind it also
  // contains "needle". A search that followed links would report it.
  fs::create_directory_symlink(secret, work / "src" / "peek");
  auto const dirs = json::array({{{"path", work.string()}, {"write", true}, {"is_workdir", true}}}).dump();
  // args is taken by value, so the _SYS_ members added here stay out of the caller's object. Each
  // call below runs with the same flow, work folder and rights.
  auto call = [&](std::string const& tool, json args) {
    args["_SYS_WORK_DIR"] = work.string();
    args["_SYS_FLOW_ID"] = "flow-files";
    args["_SYS_SECURITY_DIRS"] = dirs;
    return dispatch_builtin_tool(tool, std::move(args));
  };

  // The folder "out" does not exist yet, so this also shows that the tool creates missing parent
  // folders.
  auto written = call("write_or_append_file", {{"path", "out/new.txt"}, {"content", "第一行\n"}});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read_text(work / "out" / "new.txt"), "第一行\n");

  auto read = call("read_file", {{"path", "out/new.txt"}});
  ASSERT_TRUE(read) << read.error().message;
  // The "1 | " is the line number read_file puts before each line. In the raw string \n stays a
  // backslash and an n, which is how dump() writes a line break.
  EXPECT_EQ(read->dump(), R"({"content":[{"text":"1 | 第一行\n","type":"text"}],"isError":false})");

  // The search stays inside the flow's folders: the link into another folder is not followed.
  auto found = call("grep_glob", {{"path", "src"}, {"regex", "needle"}});
  ASSERT_TRUE(found) << found.error().message;
  auto const text = found->at("content")[0].at("text").get<std::string>();
  // Finding main.txt proves that the search ran and matched; without it the missing hidden.txt
  // would say nothing.
  EXPECT_THAT(text, HasSubstr("main.txt"));
  EXPECT_THAT(text, Not(HasSubstr("hidden.txt")));

  auto refused = call("read_file", {{"path", (secret / "hidden.txt").string()}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, ::testing::StartsWith("[路径约束]"));
}

TEST(CapToolOutput, CountsCharactersNotBytes) {
  // The number between head and tail is how many characters were dropped. The notice is added on
  // top of the 32000 kept characters, so a cut result is longer than the cap.
  std::string const notice_head = "\n\n⚠️ [输出超过 32000 字符上限，已截断尾部约 ";
  std::string const notice_tail = " 字符；请缩小范围（regex/file_pattern/range）或分页后重试]";
  struct Case {
    std::string input;
    std::string expected;
  };
  // Both sides of the limit are tried: 32000 passes unchanged and 32001 loses one. In the last
  // case 31999 letters and two emoji make 32001 characters, so one emoji stays whole and one is
  // dropped; counting bytes or UTF-16 units would give another number.
  std::vector<Case> cases = {
      {repeat("a", 32000), repeat("a", 32000)},
      {repeat("a", 32001), repeat("a", 32000) + notice_head + "1" + notice_tail},
      {repeat("中文", 10000), repeat("中文", 10000)},  // 60000 bytes, 20000 characters
      {repeat("界", 32000), repeat("界", 32000)},
      {repeat("界", 32005), repeat("界", 32000) + notice_head + "5" + notice_tail},
      {repeat("a", 31999) + "🙂🙂", repeat("a", 31999) + "🙂" + notice_head + "1" + notice_tail},
  };
  for (auto const& c : cases) EXPECT_EQ(tools::cap_tool_output(c.input), c.expected) << c.input.size();
}

TEST(DetectSoftFailure, OnlyEditFileIsJudged) {
  struct Case {
    std::string tool;
    std::string output;
    // nullopt means that the output is not a soft failure.
    std::optional<std::string> reason;
  };
  // The two rules differ in strictness. The "unchanged" text must be the entire output, so an
  // added full stop or line break defeats it. The partial rule wants both "[警告:" with an ASCII
  // colon and "块应用失败", anywhere and in either order.
  std::vector<Case> cases = {
      {"edit_file", "文件未发生变化", "文件内容未改变（search 内容未匹配到任何位置）"},
      {"edit_file", "文件未发生变化。", std::nullopt},
      {"edit_file", "文件未发生变化\n", std::nullopt},
      {"edit_file", "已应用 1 个块\n[警告: 第 2 个块应用失败]", "部分 search-replace 块应用失败"},
      {"edit_file", "块应用失败 ... [警告: x", "部分 search-replace 块应用失败"},
      {"edit_file", "[警告：全角冒号] 块应用失败", std::nullopt},
      {"grep_glob", "[警告: x] 块应用失败", std::nullopt},
      {"write_or_append_file", "文件未发生变化", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(tools::detect_soft_failure(c.tool, c.output), c.reason) << c.output;
}

TEST_F(DispatchTest, ChatFileAndImageToolsReachTheirBodies) {
  auto const work = cfg.scratch() / "work";
  fs::create_directories(work);
  write_text(work / ".env", "API_KEY=1\n");
  json args = {{"file_path", ".env"}, {"_SYS_WORK_DIR", work.string()}};
  auto refused = dispatch_builtin_tool("send_file_to_chat", args);
  ASSERT_FALSE(refused);
  // This wording, unlike a "[路径约束]" refusal, belongs to the tool's own check, which shows that the
  // call got through the dispatch to its body.
  EXPECT_THAT(refused.error().message, HasSubstr("禁止上传敏感文件"));

  // Nobody is signed in here, so the image tools stop before loading anything.
  auto image = dispatch_builtin_tool("read_image", {{"image_refs", json::array({"http://127.0.0.1/a.png"})}});
  ASSERT_FALSE(image);
  // Any error other than the placeholder text is accepted, because the point is that a real body
  // answers, not which message it gives.
  EXPECT_THAT(image.error().message, Not(HasSubstr("not implemented yet")));
}

}  // namespace
}  // namespace norvel::test
