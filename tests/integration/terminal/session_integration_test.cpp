// Terminal sessions end to end: real shells on pseudo terminals, driven through the tool bodies.
#include "integration/terminal/session_fixture.hpp"
#include "unit/terminal/support/http_recorder.hpp"
#include "unit/terminal/support/manager_fixture.hpp"
#include "unit/terminal/support/processes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>

namespace norvel::terminal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test::alive;
using test::pids_in;
using e2e::PatientSessionTest;
using e2e::SessionTest;
using e2e::session_id_of;
using e2e::short_waits;

// Runs commands in real shells on pseudo terminals and checks the reply text, the session table,
// the output file, the log and the process tree against each other. The usual path is that exec
// starts a command and has the fixture track its session, the test parses the id out of the reply,
// and later calls to view, send input or kill go by that id. The fixture classes vary the timing
// and plug in stand-alone neighbours, such as this publisher, which keeps stream messages in
// memory under a lock. Commands report pids and progress through files in the test's own
// directory, and the tests poll for what the shell does in its own time.
class RecordingPublisher final : public StreamPublisher {
 public:
  // Both strings are taken by value, so the coroutine owns them however late it is resumed.
  // Nothing is awaited while the lock is held, so the mutex is not kept across a suspension.
  boost::asio::awaitable<Result<void>> publish(std::string subject, std::string payload) override {
    std::lock_guard lock(mutex);
    messages.emplace_back(std::move(subject), std::move(payload));
    co_return ok();
  }
  // Guards messages, which the runtime's side appends to while the test body may be reading; a
  // reader has to take it too.
  std::mutex mutex;
  // Subject first, then payload, in the order of the publish calls. The streaming test relies on
  // that order to find the final message at the back.
  std::vector<std::pair<std::string, std::string>> messages;
};

TEST_F(SessionTest, AQuickCommandIsAnsweredWithItsOutputAndClosed) {
  // The failing ls stands in the middle of the list, so its status 2 shows only as text printed by
  // the last echo. That echo succeeds, which is why the session's own exit code is 0.
  std::string const reply = exec({{"command", "echo hello; ls /nonexistent-norvel; echo \"status=$?\""}, {"cwd", work_dir()}});
  std::string const id = session_id_of(reply);
  ASSERT_FALSE(id.empty()) << reply;
  EXPECT_TRUE(reply.find("\n退出码: 0\n") != std::string::npos) << reply;
  EXPECT_TRUE(reply.find("\nhello\n") != std::string::npos) << reply;
  EXPECT_TRUE(reply.find("status=2") != std::string::npos) << "the command's own exit status, as it printed it";
  EXPECT_FALSE(f_.run(f_.manager()->contains(id))) << "a finished session leaves the table";
  // The id still resolves once the session is gone from the table: the path lookup here and the
  // view below both answer for a finished session.
  auto const file = f_.manager()->output_file_path(id).value();
  EXPECT_TRUE(test::read_file(file).find("status=2") != std::string::npos) << "the output file stays";
  EXPECT_TRUE(view(id).find("\n状态: Completed\n退出码: 0\n") != std::string::npos) << view(id);
}

TEST_F(PatientSessionTest, OutputThatLooksLikeAPromptDoesNotEndTheCommand) {
  // The doubled percent sign prints one, with no line end, so for 0.6 seconds the terminal's last
  // line is "fetching 45%", which has the shape of a shell prompt. The word done must then land on
  // that same line.
  std::string const reply = exec({{"command", "printf 'fetching 45%%'; sleep 0.6; echo done"}, {"cwd", work_dir()}});
  EXPECT_TRUE(reply.find("\n退出码: 0\n") != std::string::npos) << reply;
  EXPECT_TRUE(reply.find("fetching 45%done") != std::string::npos) << reply;
  EXPECT_EQ(reply.find("exit"), std::string::npos) << "nothing was typed into the running command";
}

TEST_F(PatientSessionTest, TheFinishedReplyCarriesTheCommandsOwnStatus) {
  // The case with exit 3 leaves the command's shell explicitly and must still be answered. In the
  // last case sh kills itself with signal 9, which a shell reports as 128 + 9 = 137.
  std::vector<std::pair<std::string, int>> const cases = {
      {"false", 1}, {"true", 0}, {"ls /nonexistent-norvel", 2}, {"echo partial; exit 3", 3}, {"sh -c 'kill -9 $$'", 137}};
  for (auto const& [command, code] : cases) {
    std::string const reply = exec({{"command", command}, {"cwd", work_dir()}});
    EXPECT_TRUE(reply.find("\n退出码: " + std::to_string(code) + "\n") != std::string::npos) << command << "\n" << reply;
    EXPECT_TRUE(view(session_id_of(reply)).find("\n状态: Completed\n退出码: " + std::to_string(code) + "\n") !=
                std::string::npos)
        << "the viewer reports it too";
  }
}

TEST_F(PatientSessionTest, CommandsReachTheShellByteForByte) {
  // The here-document carries real tabs, which line editing would take for completion keys. printf
  // reuses its format for each of its three arguments, so the tabbed word, the word with a
  // spliced-in quote and the sum come out as one line, each followed by a bar.
  std::string script =
      "python3 - <<'EOF'\n"
      "for i in range(2):\n"
      "\tif i:\n"
      "\t\tprint('tab-indented', i)\n"
      "EOF\n"
      "printf '%s|' \"a\tb\" 'it'\"'\"'s' \"$((1+1))\"; echo; echo " + std::string(5000, 'x') + " | wc -c";
  // Every ASCII byte a shell word can hold (a quoted one cannot hold its quote) and characters of
  // two, three and four bytes, in hex as they arrived.
  std::string every_byte;
  // Starts at 1 because a shell word cannot hold a NUL. The range takes in control bytes such as 3
  // and 4, which a terminal in its usual mode treats as interrupt and end of input instead of
  // passing them on.
  for (int c = 1; c < 128; ++c)
    if (c != '\'') every_byte += static_cast<char>(c);
  every_byte += "\\x41\\t\\\\\\e\xc3\xa9\xe4\xb8\xad\xf0\x9f\x99\x82";  // backslash escapes stay as typed
  std::string every_byte_hex;
  // The cast keeps bytes above 127 from being formatted as negative numbers where char is signed:
  // 0xc3 must give "c3", as od prints it.
  for (char c : every_byte) every_byte_hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  // With -v od prints repeated rows in full instead of folding them into an asterisk, and tr
  // removes blanks and line ends. What is left is one run of hex digits that can be compared with
  // every_byte_hex.
  script += "; printf %s '" + every_byte + "' | od -An -v -tx1 | tr -d ' \\n'; echo; echo '!!' \"\xe4\xb8\xad\"";
  std::string const reply = exec({{"command", script}, {"cwd", work_dir()}});
  EXPECT_TRUE(reply.find("\n退出码: 0\n") != std::string::npos) << reply;
  EXPECT_TRUE(reply.find("tab-indented 1") != std::string::npos) << reply;
  EXPECT_TRUE(reply.find("a\tb|it's|2|") != std::string::npos) << reply;
  // echo adds a line end to the 5000 characters, so wc counts 5001; a smaller number would mean
  // that part of the line was lost on its way in.
  EXPECT_TRUE(reply.find("\n5001") != std::string::npos) << "a line longer than the terminal's line limit";
  EXPECT_TRUE(reply.find("\n" + every_byte_hex + "\n") != std::string::npos) << reply;
  EXPECT_TRUE(reply.find("\n!! \xe4\xb8\xad") != std::string::npos) << "no history expansion\n" << reply;
  EXPECT_EQ(reply.find("__norvel_cmd"), std::string::npos) << "what the session typed stays out of the output";
}

// The command runs in a shell of its own, which runs its last command in place; a command too
// long to be one program argument, or a BASH_ENV that shell would read, takes a subshell.
TEST_F(PatientSessionTest, EveryFormOfTheTypedCommandRunsItAlike) {
  // The BASH_ENV file prints a marker in this test, so a shell that read it would give itself away
  // in the output.
  auto const cases = typed_forms("echo BASH-ENV-READ\n");
  for (auto const& c : cases) {
    RunRequest request;
    // Running the last command in place keeps the process id, so both numbers printed are the
    // same. When sh is forked instead, its number differs from the first one, because $$ inside a
    // subshell still names the shell around it. The arithmetic shows that the text was expanded by
    // the shell, and exit 5 that the last command's status gets through.
    c.apply(request, "echo \"shell=$$ $((6*7))\"; sh -c 'echo \"last=$$\"; exit 5'");
    request.cwd = work_dir();
    auto result = f_.run(f_.manager()->execute_command(request));
    ASSERT_TRUE(result) << result.error().display();
    f_.track(result->session_id);
    EXPECT_EQ(result->status, "Completed") << c.name;
    EXPECT_EQ(result->exit_code, 5) << c.name;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(result->output, m, std::regex("shell=([0-9]+) 42\nlast=([0-9]+)")))
        << c.name << "\n" << result->output;
    EXPECT_EQ(m[1] == m[2], c.last_in_place) << c.name << "\n" << result->output;
    EXPECT_EQ(result->output.find("BASH-ENV-READ"), std::string::npos) << c.name;
  }
}

// At an interactive shell `setsid` in the list leads a process group of its own, so it forks and
// the list goes on at once; so it does in every form of the typed command, and in a subshell it
// keeps to what it does there. What it detached is in a session of its own, yet still ends with
// the command's session.
TEST_F(PatientSessionTest, SetsidInAListReturnsAtOnceAsAtAnInteractiveShell) {
  auto const cases = typed_forms();
  auto const file = dir_.path() / "detached";
  for (auto const& c : cases) {
    // A file left by the previous form would satisfy the command's until loop at once and hand the
    // test an old pid.
    std::filesystem::remove(file);
    RunRequest request;
    // The detached shell writes under a scratch name and renames the file, so neither the loop nor
    // the test sees it half written. exec keeps the pid, so the recorded number goes on to name
    // the sleep. The list waits for the file before it prints listed-on, which means the pid is on
    // record before the session can end.
    c.apply(request,
                      "setsid sh -c 'echo $$ $(ps -o sid= -p $$) > detached.new; mv detached.new detached; "
                      "exec sleep 300'; until [ -s detached ]; do sleep 0.01; done; echo listed-on; "
                      "setsid -w sh -c 'exit 4'; echo \"waited=$?\"; setsid sh -c 'exit 6'; echo \"top=$?\"; "
                      "(setsid sh -c 'exit 6'; echo \"in-a-subshell=$?\")");
    request.cwd = work_dir();
    auto result = f_.run(f_.manager()->execute_command(request));
    ASSERT_TRUE(result) << result.error().display();
    f_.track(result->session_id);
    EXPECT_EQ(result->status, "Completed") << c.name << ": the list waited for the detached program";
    // Forked, it answers at once with 0; in a subshell it does not lead a group, so it becomes
    // the program and answers with the program's status.
    EXPECT_TRUE(result->output.ends_with("listed-on\nwaited=4\ntop=0\nin-a-subshell=6"))
        << c.name << "\n" << result->output.substr(0, 400);
    // The file holds the pid and then the session id. They are equal just when the process leads
    // its session.
    ASSERT_TRUE(test::eventually([&] { return pids_in(file).size() == 2; })) << c.name;
    auto const ids = pids_in(file);
    EXPECT_EQ(ids[0], ids[1]) << c.name << ": it leads a session of its own";
    // The sleep would last 300 seconds by itself, so its early end comes from the session being
    // torn down.
    EXPECT_TRUE(test::eventually([&] { return !alive(ids[0]); })) << c.name << ": it outlived its session";
  }
}

// The poll pauses are far longer than the wait allowed here: only the shell's first prompt can
// start the command in time, and only its return to its prompt can end the wait in time.
class SlowPollTest : public SessionTest {
 protected:
  SlowPollTest() : SessionTest(slow_poll()) {}
  // Each poll pause is 60 s, twice the 30 s the test allows, and each limit is 120 s. Neither a
  // poll nor a limit running out can therefore produce a pass.
  static TerminalTiming slow_poll() {
    auto t = short_waits();
    t.command_wait = 120s;
    t.command_poll = 60s;
    t.first_prompt_limit = 120s;
    t.first_prompt_poll = 60s;
    return t;
  }
};

TEST_F(SlowPollTest, TheReplyFollowsTheShellsPromptAndLeavesTheTypingOut) {
  auto const started = std::chrono::steady_clock::now();
  std::string const reply = exec({{"command", "echo one; echo two"}, {"cwd", work_dir()}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "it waited for the poll";
  EXPECT_TRUE(reply.find("\n退出码: 0\n") != std::string::npos) << reply;
  EXPECT_TRUE(reply.find("one\ntwo") != std::string::npos) << reply;
  auto const everything = test::read_file(f_.manager()->output_file_path(session_id_of(reply)).value());
  // The check is anchored at the file's first byte, so a prompt or an echoed line ahead of the
  // output fails it even where the reply shows only the command's own lines.
  EXPECT_TRUE(everything.starts_with("one\ntwo\n")) << everything;
  EXPECT_EQ(everything.find("__norvel"), std::string::npos) << "the terminal's echo of the typed command";
}

TEST_F(SessionTest, EachLineEndOfTheInputAnswersOnePrompt) {
  // Passed on as they stand, the first input could count as two line ends, one for each read, and
  // the last has none at all. All three must act alike: a=yes is printed and the second read is
  // left waiting.
  for (std::string input : {"yes\r\n", "yes\n", "yes"}) {
    std::string const reply = exec({{"command", "read -p 'First? [y/n] ' a; echo \"a=$a\"; "
                                                "read -p 'Second? [y/n] ' b; echo \"b=[$b]\""},
                                    {"cwd", work_dir()}});
    std::string const id = session_id_of(reply);
    ASSERT_TRUE(reply.find("状态: WaitingInput(Confirmation): First? [y/n]") != std::string::npos) << reply;
    auto answered = ht_send_input_execute(f_.manager(), {{"ht_session_id", id}, {"input", input}});
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_TRUE(answered->find("状态: WaitingInput(Confirmation): Second? [y/n]") != std::string::npos)
        << testing::PrintToString(input) << "\n" << *answered;
    EXPECT_TRUE(answered->find("a=yes") != std::string::npos) << *answered;
    EXPECT_EQ(answered->find("b=["), std::string::npos) << "the second prompt got an empty line";
    // The second read is still waiting for an answer, so this session would not end by itself
    // before the next round.
    EXPECT_TRUE(f_.run(f_.manager()->kill_session(id)));
  }
}

TEST_F(SessionTest, CtrlZPausesTheWholeCommandListInItsSession) {
  // If only the sleep were stopped, the shell could go on to the echo and create after.txt. The
  // missing file shows that the list was stopped as one job.
  std::string const reply = exec({{"command", "sleep 30; echo rest-of-list > after.txt"}, {"cwd", work_dir()}});
  std::string const id = session_id_of(reply);
  ASSERT_TRUE(reply.find("状态: Running") != std::string::npos) << reply;
  auto paused = ht_send_input_execute(f_.manager(), {{"ht_session_id", id}, {"special_key", "C-z"}});
  ASSERT_TRUE(paused) << paused.error().message;
  EXPECT_TRUE(paused->starts_with("会话ID: " + id + "\n状态: Running\n输入已发送\n")) << *paused;
  EXPECT_TRUE(paused->find("Stopped") != std::string::npos) << *paused;
  EXPECT_TRUE(f_.run(f_.manager()->contains(id))) << "a paused command keeps its session";
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "after.txt")) << "the rest of the list did not run";
}

TEST_F(SessionTest, ALongCommandOutlivesTheWaitAndIsViewedLater) {
  // Eight rounds of 0.4 s take about 3.2 s, longer than the 2 s command wait, so the first reply
  // comes while the loop is still running.
  std::string const reply =
      exec({{"command", "for i in 1 2 3 4 5 6 7 8; do echo tick$i; sleep 0.4; done"}, {"cwd", work_dir()}});
  std::string const id = session_id_of(reply);
  EXPECT_TRUE(reply.find("\n状态: Running\n") != std::string::npos) << reply;
  EXPECT_TRUE(reply.find("提示: 命令仍在运行。") != std::string::npos) << "no platform context, so no watchdog";
  EXPECT_TRUE(f_.run(f_.manager()->contains(id)));
  ASSERT_TRUE(test::eventually([&] { return view(id).find("| tick8") != std::string::npos; }));
  // tick8 is printed before the last 0.4 s pause, so seeing it does not yet mean that the command
  // has ended. Completion needs a wait of its own.
  ASSERT_TRUE(test::eventually([&] { return view(id).find("状态: Completed\n") != std::string::npos; }));
  auto const tail = view(id);
  EXPECT_TRUE(tail.find("| tick1\n") != std::string::npos) << tail;
}

TEST_F(SessionTest, APasswordPromptIsAnsweredWithSendInput) {
  // read -s turns the terminal's echo off and the command prints only the length, here 9 for
  // "s3cret-pw". The command thus shows that the whole password arrived without repeating it.
  std::string const reply = exec({{"command", "read -s -p 'Password: ' pw; echo; echo \"length=${#pw}\""},
                                  {"cwd", work_dir()}});
  std::string const id = session_id_of(reply);
  EXPECT_TRUE(reply.find("\n状态: WaitingInput(Password): Password:\n") != std::string::npos) << reply;
  EXPECT_TRUE(reply.find("请判断应输入什么并用 ht_send_input 发送。") != std::string::npos);

  auto answered = ht_send_input_execute(f_.manager(), {{"ht_session_id", id}, {"input", "s3cret-pw"}});
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_TRUE(answered->starts_with("会话ID: " + id + "\n状态: Completed\n退出码: 0\n输入已发送，命令已结束\n输出(末尾):\n"))
      << *answered;
  EXPECT_TRUE(answered->find("length=9") != std::string::npos) << *answered;
  EXPECT_FALSE(f_.run(f_.manager()->contains(id)));
  EXPECT_FALSE(log_.contains("s3cret-pw")) << "typed input never reaches the log";
}

TEST_F(SessionTest, KillingASessionKillsItsWholeProcessTree) {
  // The seven pids cover different places in the tree: the shell itself, a plain background job,
  // an orphan whose subshell has ended, a child of a nested bash, a disowned job, and two
  // processes that setsid moved into sessions of their own. A kill aimed at one process group, or
  // at one terminal session, would miss some of them.
  std::string const reply = exec(
      {{"command", "echo $$ > pids; sleep 300 & echo $! >> pids; (sleep 301 & echo $! >> pids); "
                   "bash -c 'sleep 302 & echo $! >> pids; wait' & sleep 304 & disown; echo $! >> pids; "
                   "(setsid sleep 305 & echo $! >> pids); setsid sh -c 'echo $$ >> pids; exec sleep 303'; wait"},
       {"cwd", work_dir()}});
  std::string const id = session_id_of(reply);
  auto const file = dir_.path() / "pids";
  ASSERT_TRUE(test::eventually([&] { return pids_in(file).size() == 7; }));
  auto const pids = pids_in(file);
  // Seen alive first, so that their absence after the kill cannot come from having ended early;
  // each sleep lasts 300 seconds or more.
  for (int pid : pids) ASSERT_TRUE(alive(pid)) << pid;

  EXPECT_TRUE(f_.run(f_.manager()->kill_session(id)));
  EXPECT_FALSE(f_.run(f_.manager()->contains(id)));
  for (int pid : pids) EXPECT_TRUE(test::eventually([&] { return !alive(pid); })) << pid;
}

TEST_F(SessionTest, InterruptKeyDestroysTheSession) {
  // A background job is not ended by the interrupt character: it is either in a process group of
  // its own or, without job control, started with that signal ignored. The sleeper's death
  // therefore shows that the session was destroyed and not merely interrupted.
  std::string const reply = exec({{"command", "sleep 300 & echo $! > pid; wait"}, {"cwd", work_dir()}});
  std::string const id = session_id_of(reply);
  ASSERT_TRUE(test::eventually([&] { return pids_in(dir_.path() / "pid").size() == 1; }));
  int const sleeper = pids_in(dir_.path() / "pid")[0];
  auto r = ht_send_input_execute(f_.manager(), {{"ht_session_id", id}, {"special_key", "C-c"}});
  ASSERT_TRUE(r);
  // Compared as a whole, because this reply has neither an exit code line nor an output tail,
  // unlike that of a command which completes after its input.
  EXPECT_EQ(*r, "会话ID: " + id + "\n状态: Exited\n输入已发送，命令已结束");
  EXPECT_TRUE(test::eventually([&] { return !alive(sleeper); }));
}

TEST_F(SessionTest, TheShellGetsOurStartUpAndTheCommandsEnvironment) {
  auto const home = dir_.path() / "home";
  std::filesystem::create_directories(home);
  // HOME will point here, so a shell that read the user's start-up files would print these markers
  // into the output file.
  test::write_file(home / ".bashrc", "echo USER-RC-READ\n");
  test::write_file(home / ".bash_profile", "echo USER-PROFILE-READ\n");
  RunRequest request;
  // The expansion prints none when HISTFILE is unset or empty, so the check covers both.
  request.command = "echo \"id=$NORVEL_HT_CMD_ID user=$NORVEL_USER_ID cfg=$NORVEL_CONFIG_DIR hist=${HISTFILE:-none}\"";
  request.cwd = work_dir();
  // The caller's NORVEL_HT_CMD_ID must give way to the session's real id, while NORVEL_USER_ID
  // passes through as given. NORVEL_CONFIG_DIR is not in the request at all and is expected from
  // the fixture's configuration.
  request.env = std::map<std::string, std::string>{{"HOME", home.string()}, {"NORVEL_USER_ID", "u-1"},
                                                   {"NORVEL_HT_CMD_ID", "caller-value"}};
  auto result = f_.run(f_.manager()->execute_command(request));
  ASSERT_TRUE(result) << result.error().display();
  f_.track(result->session_id);
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_TRUE(result->output.find("id=" + result->session_id + " user=u-1 cfg=" + f_.config_dir().string() +
                                  " hist=none") != std::string::npos)
      << result->output;
  auto const everything = test::read_file(f_.manager()->output_file_path(result->session_id).value());
  EXPECT_EQ(everything.find("USER-RC-READ"), std::string::npos) << everything;
  EXPECT_EQ(everything.find("USER-PROFILE-READ"), std::string::npos);
}

TEST_F(SessionTest, ASandboxedCallAnswersThatSandboxesAreNotAvailable) {
  auto r = ht_execute_command_execute(
      f_.manager(), {{"command", "ls"}, {"_SYS_SECURITY_DIRS", R"([{"path":"/srv/flow"}])"}});
  // The call has to fail outright: falling back to a plain shell would run ls without the sandbox
  // that was asked for.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "命令执行失败: 内部错误: 创建PTY会话失败: AppContainer backend failed: sandboxed sessions are not "
            "implemented in this build");
  EXPECT_TRUE(log_.contains("[CMD_TRACE] ▶ 执行模式判定: mode=SANDBOX(沙箱) sandbox_dir=Some(\"/srv/flow\")"));
}

// A sandboxed start waits for its sandbox's whole set-up. Starts held up together, more of them
// than the runtime has workers, all reach the sandbox, and the runtime's other tasks run meanwhile;
// starts under way count against the session limit as sessions do.
TEST(SessionStart, HeldSandboxStartsLeaveTheRuntimeRunningAndFillTheLimit) {
  // Declared before the fixture, so that they are destroyed after it: the sandbox hook refers to
  // them and may still be waiting when the test ends.
  std::promise<void> release;
  std::shared_future<void> const released = release.get_future().share();
  std::atomic<int> held{0};
  test::ManagerFixture f(test::ManagerSetup{&runtime::system_clock(), {}, [&](ManagerOptions& o) {
                                  o.max_sessions = 3;
                                  // Stands in for the sandbox start: it counts the call, blocks
                                  // until the test releases it, then fails with a text the test
                                  // can recognise. The 20 s cap lets a held start finish even if a
                                  // failed assertion leaves the test before the release.
                                  o.neighbours.spawn_in_appcontainer = [&](SandboxSpawnRequest, std::string)
                                      -> Result<SandboxChild> {
                                    ++held;
                                    (void)released.wait_for(std::chrono::seconds(20));
                                    return fail("the test's sandbox gives up");
                                  };
                                }});
  test::TempFolder work;
  std::vector<runtime::TaskHandle<SessionResult<CommandResult>>> starts;
  for (int i = 0; i < 3; ++i) {
    RunRequest request;
    request.command = "true";
    request.cwd = work.path().string();
    request.sandbox_dir = work.path();
    // Spawned as tasks so that all three are under way together; running them one by one would
    // block on the first before the second began.
    starts.push_back(runtime::spawn(f.rt(), "held-start", f.manager()->execute_command(request)));
  }
  EXPECT_TRUE(test::eventually([&] { return held.load() == 3; }, std::chrono::seconds(10))) << held.load();
  std::promise<void> ran;
  auto ran_future = ran.get_future();
  // An unrelated task on the same executor. If the held starts had taken up the workers, it could
  // not run until they were released.
  boost::asio::post(f.rt().executor(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Names no sandbox directory, so it would not enter the hook. It is refused purely because three
  // unfinished starts already fill the limit of 3.
  RunRequest beyond;
  beyond.command = "true";
  beyond.cwd = work.path().string();
  auto refused = f.run(f.manager()->execute_command(beyond));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("同时存在的终端会话已达上限 3 个"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(held.load(), 3);
  release.set_value();
  for (auto& start : starts) {
    // There are two layers: the outer result says that the task could be joined, the inner one is
    // the command's own and must carry the hook's failure.
    auto result = f.run(start.join());
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_NE(result->error().display().find("the test's sandbox gives up"), std::string::npos)
        << result->error().display();
  }
  // The failed starts gave their places back.
  auto after = f.run(f.manager()->execute_command(beyond));
  // The same request that was refused above now gets a place, in an ordinary shell.
  EXPECT_TRUE(after) << after.error().display();
}

class StreamingTest : public SessionTest {
 protected:
  StreamingTest()
      : SessionTest(stream_timing(), [this](ManagerOptions& o) {
          // publisher_ is initialised only after the base class, so the hook captures this and
          // reads the member when it is called. Copying the pointer here would read it before it
          // exists.
          o.neighbours.active_nats_client = [this] { return publisher_; };
        }) {}
  static TerminalTiming stream_timing() {
    auto t = short_waits();
    t.stream_interval = 200ms;
    return t;
  }
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
};

TEST_F(StreamingTest, OutputIsStreamedInChunksAndEndsWithTheReply) {
  // Four rounds of 0.3 s last about 1.2 s, several times the 200 ms stream interval, so at least
  // one chunk is due before the command ends.
  std::string const reply = exec({{"command", "for i in 1 2 3 4; do echo part$i; sleep 0.3; done"},
                                  {"cwd", work_dir()},
                                  {"_stream_subject", "flow.stream.42"}});
  std::lock_guard lock(publisher_->mutex);
  auto const& messages = publisher_->messages;
  ASSERT_GE(messages.size(), 2u);
  std::string streamed;
  // Stops one short of the end, since the last message is the closing one and is checked
  // separately below.
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i].first, "flow.stream.42");
    auto const m = json::parse(messages[i].second);
    EXPECT_EQ(m.at("event"), "chunk");
    streamed += m.at("content").get<std::string>();
  }
  EXPECT_TRUE(streamed.find("part1") != std::string::npos) << streamed;
  auto const& last = messages.back().second;
  // Checked on the raw text, because the parsed object no longer tells in which order the keys
  // arrived.
  EXPECT_TRUE(last.starts_with(R"({"content":")")) << "content comes first";
  auto const done = json::parse(last);
  EXPECT_EQ(done.at("event"), "done");
  // The closing message repeats the entire reply, headers included, and not just the output that
  // the chunks carried.
  EXPECT_EQ(done.at("content"), reply);
}

class WatchedTest : public SessionTest {
 protected:
  WatchedTest()
      : SessionTest(short_waits(), [this](ManagerOptions& o) {
          // Shorter than the 1 s sleep in the test's command, so the command is sure to outlive
          // the wait and be handed to the background.
          o.timing.command_wait = 300ms;
          // recorder_ is constructed after the base class, so its address is asked for at the time
          // of the call and not while the options are being set.
          o.neighbours.api_base_url = [this] { return std::optional<std::string>(recorder_.base_url()); };
        }) {}
  test::HttpRecorder recorder_;
};

TEST_F(WatchedTest, ACommandThatOutlivesTheWaitIsWatchedToItsEnd) {
  // The _SYS_ values give the call its platform context. The long command earlier runs without
  // them and gets no watchdog; here the session id is also the address of the mail.
  std::string const reply = exec({{"command", "sleep 1; echo finally-done"},
                                  {"cwd", work_dir()},
                                  {"_SYS_SESSION_ID", "flow-chat-1"},
                                  {"_SYS_USER_ID", "user-1"},
                                  {"_SYS_AUTH_TOKEN", "tok-1"}});
  std::string const id = session_id_of(reply);
  EXPECT_TRUE(reply.find("已转入后台") != std::string::npos) << reply;
  ASSERT_TRUE(test::eventually([&] { return !f_.run(f_.manager()->contains(id)); }));
  // Waited for separately, because the session leaving the table does not mean that the mail has
  // already reached the recorder.
  ASSERT_TRUE(test::eventually([&] { return recorder_.requests_to("/flow-api/mailbox/send").size() == 1; }));
  auto const mail = json::parse(recorder_.requests_to("/flow-api/mailbox/send")[0].body);
  EXPECT_EQ(mail.at("to_session_id"), "flow-chat-1");
  EXPECT_TRUE(mail.at("content").get<std::string>().find("finally-done") != std::string::npos);
  // Only a lower bound: the first report must say running and the last finished, and further
  // reports between them do no harm.
  ASSERT_TRUE(test::eventually([&] { return recorder_.requests_to("/flow-api/commands/report").size() >= 2; }));
  auto const reports = recorder_.requests_to("/flow-api/commands/report");
  EXPECT_EQ(json::parse(reports.front().body).at("status"), "running");
  EXPECT_EQ(json::parse(reports.back().body).at("status"), "finished");
  EXPECT_EQ(json::parse(reports.back().body).at("ht_session_id"), id);
}

}  // namespace
}  // namespace norvel::terminal
