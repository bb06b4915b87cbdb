/*
 * Runs the real actor loop on a two-thread runtime, with an in-memory writer where a terminal
 * would be and the test thread playing both reader and shell by changing the shared output buffer.
 * Requests go in over a command channel and, where an answer is due, come back over a reply
 * channel made for that one request; what the actor types collects in the writer's state. Buffer
 * and writer state are shared with the actor's threads, so the helpers lock the matching mutex. A
 * test usually calls start, then prompt, then waits for command_sent, because the actor holds its
 * command back until the shell's own prompt or a time limit.
 */
#include "ht_integration/pty_backend/pty_actor.hpp"
#include "ht_integration/pty_backend/shell_protocol.hpp"
#include "runtime/block_on.hpp"
#include "runtime/task.hpp"
#include "support/log_capture.hpp"
#include "unit/terminal/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/this_coro.hpp>

namespace norvel::terminal {
namespace {

using namespace std::chrono_literals;
using Kind = SessionStatus::Kind;

class RecordingWriter final : public platform::ByteWriter {
 public:
  // Kept apart from the writer because the actor takes sole ownership of that; through the shared
  // state a test can still read the bytes and change the behaviour, even after the actor has
  // ended.
  struct State {
    std::mutex mutex;
    std::string written;
    bool fail = false;
    std::function<void()> on_write;  // runs inside the write, as a fast program's answer would
  };
  explicit RecordingWriter(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Result<void> write_all(std::string_view bytes) override {
    // The hook is copied under the lock and run after it is released: the mutex is not recursive,
    // so a hook that called written() would otherwise deadlock. It stays installed and runs on
    // every later successful write.
    std::function<void()> react;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->fail) return fail("Input/output error (os error 5)");
      state_->written += bytes;
      react = state_->on_write;
    }
    if (react) react();
    return ok();
  }
  Result<void> flush() override { return ok(); }

 private:
  std::shared_ptr<State> state_;
};

class PtyActorTest : public ::testing::Test {
 protected:
  PtyActorTest() {
    runtime::Runtime::Options o;
    o.worker_threads = 2;
    rt_ = std::make_unique<runtime::Runtime>(o);
  }
  // The body runs before any member is destroyed. Without it writer_, buffer_ and sender_,
  // declared after rt_, would go while the runtime was still up.
  ~PtyActorTest() override { rt_->shutdown(); }

  // Replaces sender_, which drops the fixture's hold on an earlier actor, but reuses the current
  // writer_ and buffer_. A test that wants a second, fresh session must replace those two first.
  void start(std::string command, TerminalTiming timing = fast_timing()) {
    auto [tx, rx] = make_command_channel(rt_->executor());
    sender_ = std::move(tx);
    ActorContext ctx{&runtime::system_clock(), &rt_->blocking(), timing};
    (void)runtime::spawn(*rt_, "actor",
                         pty_actor_loop(std::move(command), std::move(rx),
                                        std::make_unique<RecordingWriter>(writer_), buffer_, ctx));
  }
  // The sleeps in the tests are measured against these values: 40 ms is twice the quiet time, and
  // 60 ms leaves room for about twelve polls of the first prompt. Fields not set here keep their
  // defaults.
  static TerminalTiming fast_timing() {
    TerminalTiming t;
    t.quiet_before_decision = 20ms;
    t.first_prompt_poll = 5ms;
    t.actor_tick = 20ms;
    return t;
  }
  // Leaves at_prompt and the marks alone, so text by itself never says that the shell is back,
  // whatever it looks like.
  void output(std::string_view text) {
    std::lock_guard lock(buffer_->mutex);
    output_buffer_append(buffer_->data, text, runtime::system_clock().steady_now());
  }
  // The shell shows its own prompt, as the reader records it.
  void prompt(ShellMark mark = {}) {
    // One lock covers all the changes, so the actor cannot see the new mark without at_prompt, or
    // the reverse.
    std::lock_guard lock(buffer_->mutex);
    buffer_->data.last_output = runtime::system_clock().steady_now();
    output_buffer_mark(buffer_->data, mark);
    buffer_->data.at_prompt = true;
    buffer_->data.hiding_typed = false;
  }
  // The shell starts to run the line it read.
  void starts() {
    std::lock_guard lock(buffer_->mutex);
    buffer_->data.at_prompt = false;
    buffer_->data.hiding_typed = false;
  }
  bool hiding() {
    std::lock_guard lock(buffer_->mutex);
    return buffer_->data.hiding_typed;
  }
  std::string written() {
    std::lock_guard lock(writer_->mutex);
    return writer_->written;
  }
  bool command_sent() {
    std::lock_guard lock(buffer_->mutex);
    return buffer_->data.command_sent;
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::block_on(*rt_, std::move(work));
  }
  // Sends a message that carries a reply and waits for it; none when the reply closes.
  template <class Reply, class Make>
  std::optional<Reply> ask(Make make) {
    // Sender and maker are parameters, not captures, so they live in the coroutine's own frame. An
    // empty result also covers a send that was refused because the actor is gone.
    return run([](CommandSender s, Make make) -> boost::asio::awaitable<std::optional<Reply>> {
      auto const executor = co_await boost::asio::this_coro::executor;
      auto channel = make_reply<Reply>(executor);
      ReplyReceiver<Reply> rx = std::move(channel.second);
      // The reply sender moves into the message and no copy stays here, so the channel closes as
      // soon as the actor drops the message unanswered.
      PtyCommand message = make(std::move(channel.first));
      bool const sent = co_await s.send(std::move(message));
      if (!sent) co_return std::nullopt;
      std::optional<Reply> reply = co_await rx.receive_within(runtime::system_clock(), 5s);
      co_return reply;
    }(sender_, make));
  }
  std::optional<SessionStatus> status() {
    return ask<SessionStatus>([](ReplySender<SessionStatus> r) { return GetStatusCommand{std::move(r)}; });
  }
  std::optional<StatusSnapshot> snapshot() {
    return ask<StatusSnapshot>([](ReplySender<StatusSnapshot> r) { return GetSnapshotCommand{std::move(r)}; });
  }
  // Two failures look different: an empty result means the input was never answered, while a write
  // that failed still gives a reply, with its error set.
  std::optional<WriteReply> type(std::string text) {
    return ask<WriteReply>([text](ReplySender<WriteReply> r) { return WriteCommand{text, std::move(r)}; });
  }
  std::optional<WriteReply> key(SpecialKey k) {
    return ask<WriteReply>([k](ReplySender<WriteReply> r) { return SendKeyCommand{k, std::move(r)}; });
  }
  // True means only that the channel took the message. What the actor then does must be waited for
  // through the writer or actor_gone().
  bool send_shutdown() {
    return run([](CommandSender s) -> boost::asio::awaitable<bool> {
      PtyCommand shutdown = ShutdownCommand{};
      bool const sent = co_await s.send(std::move(shutdown));
      co_return sent;
    }(sender_));
  }
  // Nothing here keeps a handle to the spawned loop, so its end is inferred from a status request
  // without an answer. The probe is itself a message that wakes a living actor.
  bool actor_gone() { return !status().has_value(); }

  test::LogCapture log_;  // outlives the runtime, whose threads log until it stops
  test::TempFolder dir_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<RecordingWriter::State> writer_ = std::make_shared<RecordingWriter::State>();
  std::shared_ptr<SharedOutputBuffer> buffer_ =
      std::make_shared<SharedOutputBuffer>(runtime::system_clock().steady_now());
  // Requests copy this only for as long as they run, so between requests it is the last sender,
  // and resetting it closes the channel.
  CommandSender sender_;
};

TEST_F(PtyActorTest, BeforeTheFirstPromptAnswersRunningAndDropsInput) {
  start("echo hi");
  output("Welcome banner\n");
  EXPECT_EQ(status()->kind, Kind::Running);
  auto snap = snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status.kind, Kind::Running);
  EXPECT_EQ(snap->output, "Welcome banner");
  EXPECT_FALSE(type("too early\r")) << "the reply channel closes unanswered";
  output("user@host:~$ ");
  std::this_thread::sleep_for(60ms);  // several polls of the wait
  EXPECT_EQ(written(), "") << "output that looks like a prompt is not the shell's own";

  prompt();
  ASSERT_TRUE(test::eventually([&] { return written() == typed_command("echo hi"); })) << written();
  ASSERT_TRUE(test::eventually([&] { return command_sent(); }));
  // Taken only after the waiting is over, since command_sent() locks the same mutex.
  std::lock_guard lock(buffer_->mutex);
  EXPECT_EQ(buffer_->data.clean, "") << "the shell's start-up output is not the command's";
  EXPECT_EQ(buffer_->data.line_count, 0u);
}

TEST_F(PtyActorTest, ServesInputKeysStatusAndShutdown) {
  start("read -p 'Password: ' x");
  prompt();
  ASSERT_TRUE(test::eventually([&] { return command_sent(); }));
  output("Password: ");
  // The text counts as a prompt only after the output has been quiet for 20 ms, so the status has
  // to be polled.
  ASSERT_TRUE(test::eventually([&] { return status()->kind == Kind::WaitingInput; }));
  auto waiting = snapshot();
  EXPECT_EQ(waiting->status.display(), "WaitingInput(Password): Password:");
  EXPECT_EQ(waiting->generation, 1u);
  EXPECT_TRUE(waiting->has_new_output);

  auto typed = type("secret\r");
  ASSERT_TRUE(typed);
  EXPECT_FALSE(typed->error);
  EXPECT_TRUE(written().ends_with("secret\r"));
  auto after = snapshot();
  EXPECT_EQ(after->status.kind, Kind::Running) << "input removes the prompt";
  EXPECT_FALSE(after->has_new_output) << "nothing has come since the input";

  ASSERT_TRUE(key(SpecialKey::CtrlD));
  ASSERT_TRUE(key(SpecialKey::Enter));
  // CtrlD arrives as the byte 0x04 and Enter as a carriage return, each written straight after the
  // earlier input.
  EXPECT_TRUE(written().ends_with("secret\r\x04\r"));

  EXPECT_TRUE(send_shutdown());
  ASSERT_TRUE(test::eventually([&] { return written().ends_with("exit\n"); }));
  ASSERT_TRUE(test::eventually([&] { return actor_gone(); })) << "sends fail once the actor has ended";
}

// Completion is the shell's own prompt after the command or the latest input, and nothing else;
// the prompt carries the command's status.
TEST_F(PtyActorTest, OnlyTheShellsOwnPromptCompletesAndItCarriesTheStatus) {
  start("make");
  prompt();
  ASSERT_TRUE(test::eventually([&] { return command_sent(); }));
  EXPECT_EQ(status()->kind, Kind::Running) << "the prompt from before the command does not count";
  // The detector classes a line ending in % as a shell prompt, so this text would complete the
  // command if the actor went by looks. The sleep carries it past the quiet time, when such text
  // is judged.
  output("fetching 45%");
  std::this_thread::sleep_for(40ms);  // past the quiet time
  EXPECT_EQ(status()->kind, Kind::Running) << "a line ending in % is progress, not the shell";

  prompt({0, true});
  EXPECT_EQ(status()->kind, Kind::Running) << "back with a stopped job: paused, not done";
  prompt({2, false});
  EXPECT_EQ(status()->kind, Kind::Running) << "a later prompt is for a line nobody here typed";
  ASSERT_TRUE(type("fg\r"));
  prompt({2, false});
  auto done = status();
  EXPECT_EQ(done->kind, Kind::Completed);
  EXPECT_EQ(done->reported_exit_code(), 2);

  // Typing after completion must discard the old result: the status goes back to Running, and the
  // next prompt brings 0, not the earlier 2.
  ASSERT_TRUE(type("echo again\r"));
  EXPECT_EQ(status()->kind, Kind::Running) << "input typed at the prompt starts a new command";
  prompt({0, false});
  EXPECT_EQ(status()->reported_exit_code(), 0);
}

TEST_F(PtyActorTest, AnAnswerThatArrivesDuringTheWriteStillCounts) {
  start("read x; echo got $x");
  prompt();
  ASSERT_TRUE(test::eventually([&] { return command_sent(); }));
  output("? ");
  {
    // Installed only after command_sent, so the write of the command itself does not set it off.
    // The output and the prompt then land before write_all returns; an actor that noted its
    // starting point after the write would take both for old and stay Running.
    std::lock_guard lock(writer_->mutex);
    writer_->on_write = [this] {
      output("yes\ngot yes\n");
      prompt({0, false});
    };
  }
  ASSERT_TRUE(type("yes\r"));
  ASSERT_TRUE(test::eventually([&] { return status()->kind == Kind::Completed; }));
  auto snap = snapshot();
  EXPECT_TRUE(snap->has_new_output);
  EXPECT_EQ(snap->output, "? yes\ngot yes");
}

// The terminal echoes everything typed; only what the shell reads at its own prompt is the
// session's typing rather than the command's business.
TEST_F(PtyActorTest, HidesTheEchoOfWhatIsTypedAtTheShellsPromptOnly) {
  start("read x; sleep 10");
  prompt();
  ASSERT_TRUE(test::eventually([&] { return command_sent(); }));
  EXPECT_TRUE(hiding()) << "the typed command";
  starts();
  ASSERT_TRUE(type("yes\r"));
  EXPECT_FALSE(hiding()) << "an answer to the command is echoed as a terminal does";
  // A stopped job puts the shell back at its prompt, so the next line is read by the shell and its
  // echo is hidden, unlike the answer above.
  prompt({148, true});
  ASSERT_TRUE(type("fg\r"));
  EXPECT_TRUE(hiding()) << "a line for the shell";
  starts();
  EXPECT_TRUE(send_shutdown());
  ASSERT_TRUE(test::eventually([&] { return written().ends_with("exit\n"); }));
  EXPECT_FALSE(hiding()) << "typed into a running command";
  EXPECT_TRUE(buffer_->ending.load()) << "what the shell prints as it leaves is not kept";
}

TEST_F(PtyActorTest, AFailedWriteIsAnsweredWithItsText) {
  start("true");
  prompt();
  ASSERT_TRUE(test::eventually([&] { return command_sent(); }));
  {
    // Set after the command has gone out, so that only the input below fails.
    std::lock_guard lock(writer_->mutex);
    writer_->fail = true;
  }
  auto reply = type("x\r");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, "Write failed: Input/output error (os error 5)");
}

TEST_F(PtyActorTest, SendsAnywayWhenNoPromptComes) {
  // No test step calls prompt() here, so only this 50 ms limit can release the command.
  auto timing = fast_timing();
  timing.first_prompt_limit = 50ms;
  start("ls", timing);
  ASSERT_TRUE(test::eventually([&] { return written() == typed_command("ls"); }));
  EXPECT_TRUE(log_.contains("[PTY_ACTOR] Timeout waiting for initial shell prompt, sending command anyway"));
  EXPECT_FALSE(hiding()) << "a shell that never showed its prompt would never mark the echo's end";
  EXPECT_TRUE(test::eventually([&] { return log_.contains("[PTY_ACTOR] Command sent: \"ls\""); }))
      << "the log names the command, not what was typed for it";
}

TEST_F(PtyActorTest, EndsWhenTheOutputClosesOrEverySenderIsGone) {
  start("ls");
  prompt();
  ASSERT_TRUE(test::eventually([&] { return command_sent(); }));
  {
    std::lock_guard lock(buffer_->mutex);
    // No message announces this; the actor has to notice it on its own timer.
    buffer_->data.closed = true;
  }
  // Every request starts a new pass of the actor, so the checks leave it whole timer periods.
  ASSERT_TRUE(test::eventually([&] { return actor_gone(); }, std::chrono::seconds(15), 100ms));
  EXPECT_EQ(written(), typed_command("ls")) << "a closed console gets no exit";

  // The old buffer is marked closed and the old writer holds the first run's bytes, so the second
  // session needs new ones.
  writer_ = std::make_shared<RecordingWriter::State>();
  buffer_ = std::make_shared<SharedOutputBuffer>(runtime::system_clock().steady_now());
  start("ls");
  prompt();
  ASSERT_TRUE(test::eventually([&] { return command_sent(); }));
  // No shutdown is sent, yet the actor must still type exit. With no sender left its status cannot
  // be asked, so the writer is the only witness.
  sender_ = CommandSender();
  ASSERT_TRUE(test::eventually([&] { return written() == typed_command("ls") + "exit\n"; })) << written();
}

}  // namespace
}  // namespace norvel::terminal
