// Terminal sessions as the platform uses them: tool calls over NATS against the running program.
#include "integration/app/app_fixture.hpp"

#include <gmock/gmock.h>

#include <csignal>
#include <fstream>
#include <regex>

namespace norvel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs shell commands in a live program through its terminal tools and checks the text that comes
// back. This secret ties the calls together: sign_in hands it to the program, and it then forms
// the middle of each "user.<secret>." subject and goes with each tool call. Tests therefore sign
// in before they run, send or request anything.
std::string const kSecret = "AppItTerminal4b8e";

std::string session_id_of(std::string const& reply) {
  // Without a match the result is an empty string, not a failure.
  static std::regex const id("会话ID: ([0-9a-f-]{36})");
  std::smatch m;
  return std::regex_search(reply, m, id) ? m[1].str() : std::string();
}

std::vector<int> pids_in(fs::path const& file) {
  // A file that is missing or still being written just gives fewer numbers, so callers can poll on
  // the count.
  std::ifstream in(file);
  std::vector<int> out;
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

class TerminalAppTest : public AppTest {
 protected:
  void sign_in() {
    auto& page = start();
    ASSERT_EQ(page.invoke("set_current_user", {{"userId", "u-term"}, {"natsSecret", kSecret}})["ok"], true);
    // Asks for a ping until one is answered, so that later requests find the user's subjects
    // served.
    ASSERT_TRUE(wait_until(Program::step_limit, [&] { return request("user." + kSecret + ".ping", "", 500).has_value(); }))
        << program_->log_text();
  }
  std::string run(json args) { return tool_text(call_tool(kSecret, "ht_execute_command", std::move(args))); }
  std::string send(std::string const& id, json args) {
    args["ht_session_id"] = id;
    return tool_text(call_tool(kSecret, "ht_send_input", std::move(args)));
  }
};

TEST_F(TerminalAppTest, CommandsAnswerWhenTheyEndWithTheirOwnStatus) {
  sign_in();
  // The text before the sleep has no newline and ends in a percent sign, so for two seconds it
  // stands like a prompt. The reply must still wait for the exit status, with both parts joined as
  // "fetching 45%done".
  std::string const progress = run({{"command", "printf 'fetching 45%%'; sleep 2; echo done"}});
  EXPECT_THAT(progress, HasSubstr("\n退出码: 0\n"));
  EXPECT_THAT(progress, HasSubstr("fetching 45%done"));
  EXPECT_THAT(run({{"command", "false"}}), HasSubstr("\n退出码: 1\n"));
  // The Python lines are indented with real tabs; if the terminal swallowed them, Python would
  // report an indentation error.
  std::string const python = run({{"command", "python3 - <<'EOF'\nfor i in range(3):\n\tif i == 2:\n\t\tprint('tabs', i)\nEOF"}});
  EXPECT_THAT(python, HasSubstr("\n退出码: 0\n"));
  EXPECT_THAT(python, HasSubstr("tabs 2"));
  EXPECT_THAT(python, Not(HasSubstr("Error")));
}

TEST_F(TerminalAppTest, EveryFormOfALineAnswersExactlyOnePrompt) {
  sign_in();
  // Were "\r\n" taken as two Enters, the second would answer the next prompt with nothing and
  // print "b=[]".
  for (std::string input : {"yes\r\n", "yes\n", "yes"}) {
    std::string const asked = run({{"command", "read -p 'First? [y/n] ' a; echo \"a=$a\"; read -p 'Second? [y/n] ' b; "
                                               "echo \"b=[$b]\""}});
    std::string const id = session_id_of(asked);
    ASSERT_THAT(asked, HasSubstr("WaitingInput(Confirmation): First? [y/n]"));
    std::string const answered = send(id, {{"input", input}});
    EXPECT_THAT(answered, HasSubstr("WaitingInput(Confirmation): Second? [y/n]")) << testing::PrintToString(input);
    EXPECT_THAT(answered, HasSubstr("a=yes"));
    EXPECT_THAT(answered, Not(HasSubstr("b=[")));
    EXPECT_THAT(send(id, {{"input", "no"}}), HasSubstr("b=[no]"));
  }
}

TEST_F(TerminalAppTest, KillingASessionLeavesNothingOfItAlive) {
  sign_in();
  fs::path const work = home_ / "kill-work";
  fs::create_directories(work);
  // Records four processes: the shell, a disowned job, and two that setsid puts in sessions of
  // their own, out of reach of a signal to the shell's process group. The exec keeps the recorded
  // id valid for the sleep.
  std::string const asked =
      run({{"command", "echo $$ > pids; sleep 100 & disown; echo $! >> pids; "
                       "setsid -f sh -c 'echo $$ >> pids; exec sleep 100'; "
                       "(setsid sleep 100 & echo $! >> pids); read -s -p 'Password: ' pw"},
           {"cwd", work.string()}});
  std::string const id = session_id_of(asked);
  ASSERT_THAT(asked, HasSubstr("WaitingInput(Password)"));
  // The detached sh writes its id in its own time, perhaps after the prompt shows.
  ASSERT_TRUE(wait_until(10s, [&] { return pids_in(work / "pids").size() == 4; }));
  auto const pids = pids_in(work / "pids");
  for (int pid : pids) ASSERT_TRUE(process_alive(pid)) << pid;
  json const kill_request = {{"ht_ids", json::array({id})}};
  json const killed = {{"killed", json::array({id})}};
  EXPECT_EQ(request("user." + kSecret + ".kill_session_commands", kill_request.dump()), killed.dump());
  for (int pid : pids) EXPECT_TRUE(wait_until(10s, [&] { return !process_alive(pid); })) << pid;
}

TEST_F(TerminalAppTest, AStreamedCommandDeliversEveryLineOnce) {
  sign_in();
  // Subscribed before the command starts, as core NATS keeps no messages for late subscribers.
  int const sub = peer_->subscribe("app.it.terminal.stream");
  std::string const reply = run({{"command", "seq 1 20000; sleep 2.5; seq 20001 20100"},
                                 {"_stream_subject", "app.it.terminal.stream"}});
  EXPECT_THAT(reply, HasSubstr("\n退出码: 0\n"));
  std::string streamed;
  int chunks = 0;
  for (;;) {
    auto message = peer_->next_message(sub, 20s);
    ASSERT_TRUE(message.has_value()) << "the stream ended without its done message";
    auto const m = json::parse((*message)["data"].get<std::string>());
    if (m.at("event") == "done") {
      EXPECT_EQ(m.at("content"), reply);
      break;
    }
    ASSERT_EQ(m.at("event"), "chunk");
    streamed += m.at("content").get<std::string>();
    ++chunks;
  }
  // Comparing the whole text catches lost, repeated and reordered lines alike.
  std::string expected;
  for (int i = 1; i <= 20100; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(streamed, expected) << "chunks: " << chunks;
  EXPECT_GE(chunks, 2) << "the output was streamed while the command ran";
}

}  // namespace
}  // namespace norvel::test
