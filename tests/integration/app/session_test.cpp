// A page signs a user in; the platform then reaches the program over NATS: ping, tool calls that
// run file tools and terminal sessions, streamed output, kills and the skills listing. Signing
// out ends the session, and leaving the program ends its terminal sessions.
#include "integration/app/app_fixture.hpp"

#include <gmock/gmock.h>

namespace norvel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string const kSecret = "AppItSecret7f3c";
std::string const kToken = "app-it-token-5d1e";

TEST_F(AppTest, ASignedInUserIsServedOverNatsUntilSignedOut) {
  auto& page = start();
  int const sync_sub = peer_->subscribe("user." + kSecret + ".sync_instances");
  int const stream_sub = peer_->subscribe("app.it.stream");

  auto set = page.invoke("set_current_user", {{"userId", "u-app"},
                                              {"username", "ann"},
                                              {"token", kToken},
                                              {"email", nullptr},
                                              {"natsSecret", kSecret}});
  ASSERT_EQ(set, (json{{"id", set["id"]}, {"ok", true}, {"value", nullptr}}));

  // The session starts in the background; the platform's ping is answered once it is up.
  std::optional<std::string> pong;
  ASSERT_TRUE(wait_until(Program::step_limit, [&] { return (pong = request("user." + kSecret + ".ping", "", 500)).has_value(); }))
      << program_->log_text();
  EXPECT_EQ(*pong, R"({"success":true,"pong":true})");

  // The connection announces what the client offers: the built-in tools and the local skills.
  auto sync = peer_->next_message(sync_sub, 20s);
  ASSERT_TRUE(sync.has_value());
  auto snapshot = json::parse((*sync)["data"].get<std::string>());
  EXPECT_EQ(snapshot["user_id"], "u-app");
  ASSERT_FALSE(snapshot["instances"].empty());
  EXPECT_EQ(snapshot["instances"][0]["name"], "__builtin__");
  EXPECT_TRUE(snapshot["skills"].is_array());

  auto const notes = home_ / "notes.txt";
  write(notes, "first line\nsecond line\n");
  auto read = call_tool(kSecret, "read_file", {{"path", notes.string()}});
  EXPECT_EQ(read["isError"], false) << read.dump();
  EXPECT_THAT(tool_text(read), HasSubstr("second line"));

  // A terminal command sees the runtimes folder first on PATH and streams its output while it runs.
  auto run = call_tool(kSecret, "ht_execute_command",
                       {{"command", "echo \"P=$PATH\"; sleep 3; echo done-$((6*7))"}, {"_stream_subject", "app.it.stream"}});
  EXPECT_THAT(tool_text(run), HasSubstr("P=" + python_dir_.string() + ":"));
  EXPECT_THAT(tool_text(run), HasSubstr("done-42"));
  auto chunk = peer_->next_message(stream_sub, 10s);
  ASSERT_TRUE(chunk.has_value()) << "no output was streamed";
  EXPECT_THAT((*chunk)["data"].get<std::string>(), HasSubstr("P="));

  // A prompt keeps its session open for input; the platform can list and kill sessions.
  auto prompt = call_tool(kSecret, "ht_execute_command", {{"command", "read -s -p 'Password: ' pw"}});
  EXPECT_THAT(tool_text(prompt), HasSubstr("WaitingInput(Password)"));
  EXPECT_EQ(request("user." + kSecret + ".kill_session_commands", R"({"session_ids":["no-flow"],"ht_ids":["nope"]})"),
            R"({"killed":[]})");
  auto skills = request("user." + kSecret + ".list_local_skills");
  ASSERT_TRUE(skills.has_value());
  EXPECT_THAT(*skills, StartsWith(R"({"skills":[)"));

  auto user = page.invoke("get_current_user");
  EXPECT_EQ(user["value"]["user_id"], "u-app");
  EXPECT_EQ(user["value"]["nats_secret"], kSecret);

  EXPECT_EQ(page.invoke("clear_current_user")["value"], nullptr);
  EXPECT_EQ(page.invoke("get_current_user")["value"], nullptr);
  EXPECT_TRUE(wait_until(10s, [&] { return !request("user." + kSecret + ".ping", "", 300); }))
      << "the session still answers after sign-out";

  EXPECT_EQ(page.invoke("exit_app")["value"], nullptr);
  EXPECT_EQ(program_->wait_exit(), 0);
  auto log = program_->log_text();
  EXPECT_THAT(log, HasSubstr("[SESSION_MGR] 退出前结束 1 个终端会话"));
  EXPECT_THAT(log, HasSubstr("[PluginCommands] 用户信息已清除"));
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace norvel::test
