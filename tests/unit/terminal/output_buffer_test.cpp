#include "ht_integration/output_files.hpp"
#include "ht_integration/pty_backend/output_buffer.hpp"
#include "ht_integration/pty_backend/pty_actor.hpp"
#include "runtime/fake_clock.hpp"
#include "unit/terminal/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>
#include <utility>

namespace norvel::terminal {
namespace {

using namespace std::chrono_literals;
using Kind = SessionStatus::Kind;

runtime::Clock::SteadyTime t0() { return runtime::Clock::SteadyTime(std::chrono::hours(1)); }

TEST(OutputBufferAppend, CountsLinesOfStrippedChunks) {
  OutputBuffer b;
  output_buffer_append(b, "abc", t0());
  EXPECT_EQ(b.newline_count, 0u);
  EXPECT_EQ(b.line_count, 1u);
  output_buffer_append(b, "d\n", t0());
  EXPECT_EQ(b.newline_count, 1u);
  EXPECT_EQ(b.line_count, 1u);
  output_buffer_append(b, "e", t0());
  EXPECT_EQ(b.line_count, 2u);

  // Only escapes: the text and counters stay, the time and the prompt judgement move.
  b.prompt = PromptInfo{"x", PromptType::Password};
  output_buffer_append(b, "\x1b[0m", t0() + 1s);
  EXPECT_EQ(b.clean, "abcd\ne");
  EXPECT_EQ(b.line_count, 2u);
  EXPECT_EQ(b.last_output, t0() + 1s);
  EXPECT_FALSE(current_prompt(b));
}

TEST(OutputBufferAppend, TrimsToTheLastQuarterMegabyteAndShiftsTheCommandStart) {
  OutputBuffer b;
  b.clean.assign(0x60000 - 1, 'a');
  b.command_start = 0x30000;
  output_buffer_append(b, "b", t0());
  EXPECT_EQ(b.clean.size(), 0x60000u) << "at the limit nothing is cut";
  output_buffer_append(b, "c", t0());
  EXPECT_EQ(b.clean.size(), 0x40000u);
  EXPECT_EQ(b.command_start, 0xFFFFu);
  EXPECT_TRUE(b.clean.ends_with("bc"));

  OutputBuffer small_start;
  small_start.clean.assign(0x60000, 'a');
  small_start.command_start = 5;
  output_buffer_append(small_start, "z", t0());
  EXPECT_EQ(small_start.command_start, 0u);
}

TEST(OutputBufferAppend, TrimNeverSplitsACharacter) {
  OutputBuffer b;
  // Three-byte characters, so the raw cut point falls inside one.
  std::string text;
  while (text.size() <= 0x60000) text += "中";
  output_buffer_append(b, text, t0());
  EXPECT_LE(b.clean.size(), 0x40000u);
  EXPECT_EQ(b.clean.size() % 3, 0u);
  EXPECT_TRUE(b.clean.starts_with("中"));
}

TEST(OutputBufferAppend, PromptIsJudgedOnlyAfterTheCommandStart) {
  OutputBuffer b;
  output_buffer_append(b, "Password:", t0());
  ASSERT_TRUE(current_prompt(b));
  b.command_start = b.clean.size();
  b.prompt.reset();
  output_buffer_append(b, "\n", t0());
  EXPECT_FALSE(current_prompt(b)) << "the prompt before the input is not seen again";
  output_buffer_append(b, "user@host:~$ ", t0());
  ASSERT_TRUE(current_prompt(b));
  EXPECT_EQ(current_prompt(b)->kind, PromptType::ShellPrompt);
}

TEST(OutputBufferStatus, DecidesAfterQuietAndCountsEachNewWait) {
  OutputBuffer b;
  output_buffer_append(b, "Password:", t0());
  auto const quiet = 100ms;
  EXPECT_EQ(output_buffer_status(b, t0() + 99ms, quiet).kind, Kind::Running);
  EXPECT_EQ(b.waiting_generation, 0u);

  auto s = output_buffer_status(b, t0() + 100ms, quiet);
  EXPECT_EQ(s.display(), "WaitingInput(Password): Password:");
  EXPECT_EQ(b.waiting_generation, 1u);
  EXPECT_EQ(output_buffer_status(b, t0() + 1s, quiet).kind, Kind::WaitingInput);
  EXPECT_EQ(b.waiting_generation, 1u) << "one prompt is one generation";

  // Input removes the prompt; the same prompt shown again is a new entry.
  b.prompt.reset();
  EXPECT_EQ(output_buffer_status(b, t0() + 2s, quiet).kind, Kind::Running);
  output_buffer_append(b, "\nPassword:", t0() + 2s);
  EXPECT_EQ(output_buffer_status(b, t0() + 3s, quiet).kind, Kind::WaitingInput);
  EXPECT_EQ(b.waiting_generation, 2u);
}

TEST(OutputBufferStatus, OnlyTheShellsOwnPromptAfterTheCommandCompletesAndClosedMeansExited) {
  OutputBuffer b;
  output_buffer_mark(b, {0, false});
  EXPECT_EQ(output_buffer_status(b, t0() + 1s, 100ms).kind, Kind::Running) << "not before the command";
  b.command_sent = true;
  b.marks_before_input = b.marks_seen;
  output_buffer_append(b, "user@host:~$ ", t0());
  EXPECT_EQ(output_buffer_status(b, t0() + 1s, 100ms).kind, Kind::Running) << "only looks like a prompt";
  output_buffer_mark(b, {127, false});
  auto const done = output_buffer_status(b, t0(), 100ms);
  EXPECT_EQ(done.display(), "Completed") << "no quiet time is needed for the shell's own prompt";
  EXPECT_EQ(done.reported_exit_code(), 127);
  b.closed = true;
  auto const gone = output_buffer_status(b, t0(), 100ms);
  EXPECT_EQ(gone.kind, Kind::Exited);
  EXPECT_EQ(gone.reported_exit_code(), -1) << "a shell that is gone has no known status";
}

// The prompt that ends the command brings the snapshot a status request would give then, so the
// run needs no round trip to the actor; any other state brings none, and the buffer is as it was.
TEST(OutputBufferStatus, ASnapshotComesWithThePromptOnlyWhenTheCommandHasCompleted) {
  struct Case {
    std::string name;
    bool sent;
    std::vector<ShellMark> marks;  // after the one the command is typed at
    bool closed;
    std::optional<int> completed;
  };
  std::vector<Case> const cases = {
      {"not typed yet", false, {{0, false}}, false, std::nullopt},
      {"typed, the shell not back", true, {}, false, std::nullopt},
      {"back with its status", true, {{5, false}}, false, 5},
      {"paused", true, {{148, true}}, false, std::nullopt},
      {"the shell gone", true, {{5, false}}, true, std::nullopt},
  };
  for (auto const& c : cases) {
    OutputBuffer b;
    output_buffer_mark(b, {0, false});
    b.command_sent = c.sent;
    b.marks_before_input = b.marks_seen;
    output_buffer_append(b, "out\n", t0());
    for (auto const& m : c.marks) output_buffer_mark(b, m);
    b.closed = c.closed;
    b.waiting_reported = true;
    b.waiting_generation = 4;
    auto const got = snapshot_if_ended(b, t0() + 1s);
    EXPECT_EQ(b.waiting_reported, true) << c.name;
    EXPECT_EQ(b.waiting_generation, 4u) << c.name;
    ASSERT_EQ(got.has_value(), c.completed.has_value()) << c.name;
    if (!got) continue;
    auto const asked = output_buffer_status(b, t0() + 1s, 100ms);
    EXPECT_EQ(got->status.display(), asked.display()) << c.name;
    EXPECT_EQ(got->status.reported_exit_code(), *c.completed) << c.name;
    EXPECT_EQ(got->output, "out") << c.name;
    EXPECT_EQ(got->lines, 1u) << c.name;
    EXPECT_EQ(got->idle_ms, 1000u) << c.name;
  }
}

// How the typed text ended is told by the shell's first prompt after it. Prompts after that are
// for lines nobody here typed (a command can push lines into the terminal's input, to be read once
// it has ended): they change neither the status nor whether the command is only paused.
TEST(OutputBufferStatus, TheFirstPromptAfterTheTypingTellsHowItEnded) {
  struct Case {
    std::string name;
    std::vector<ShellMark> marks;
    std::string display;
    int exit_code;
  };
  std::vector<Case> const cases = {
      {"ended, then a pushed line that succeeds", {{7, false}, {0, false}}, "Completed", 7},
      {"paused, then a pushed line", {{148, true}, {0, false}}, "Running", -1},
      {"ended, then a pushed line that stops", {{3, false}, {148, true}}, "Completed", 3},
  };
  for (auto const& c : cases) {
    OutputBuffer b;
    output_buffer_mark(b, {0, false});  // the prompt the command is typed at
    b.command_sent = true;
    b.marks_before_input = b.marks_seen;
    for (auto const& m : c.marks) output_buffer_mark(b, m);
    auto const status = output_buffer_status(b, t0(), 100ms);
    EXPECT_EQ(status.display(), c.display) << c.name;
    EXPECT_EQ(status.reported_exit_code(), c.exit_code) << c.name;
  }
}

// A shell's channel holding the reports it sent, all there from the start.
class FakeChannel final : public platform::ChildChannel {
 public:
  explicit FakeChannel(std::vector<std::string> reports) : reports_(std::move(reports)) {}
  std::vector<std::string> take() override { return std::exchange(reports_, {}); }

 private:
  std::vector<std::string> reports_;
};

std::unique_ptr<platform::ChildChannel> reporting(std::vector<std::string> reports) {
  return std::make_unique<FakeChannel>(std::move(reports));
}

// Hands its chunks over one per read, or, batched, each chunk after a read as already waiting
// (as a terminal does with what a program printed while the reader was busy). `before` sees each
// chunk as it is handed over.
class ScriptedReader final : public platform::ByteReader {
 public:
  explicit ScriptedReader(std::deque<std::string> chunks, bool batched = false,
                          std::function<void(std::size_t)> before = {})
      : chunks_(std::move(chunks)), batched_(batched), before_(std::move(before)) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (chunks_.empty()) return std::size_t{0};
    if (before_) before_(handed_++);
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    if (c == "<error>") return fail("Input/output error (os error 5)");
    std::copy_n(c.data(), std::min(size, c.size()), buffer);
    return c.size();
  }
  Result<std::size_t> read_ready(char* buffer, std::size_t size) override {
    if (!batched_ || chunks_.empty() || chunks_.front() == "<error>" || chunks_.front().size() > size)
      return std::size_t{0};
    return read(buffer, size);
  }

 private:
  std::deque<std::string> chunks_;
  bool batched_;
  std::function<void(std::size_t)> before_;
  std::size_t handed_ = 0;
};

TEST(PtyReaderLoop, FillsBufferAndFileAcrossSplitCharacters) {
  test::TempFolder dir;
  runtime::FakeClock clock;
  auto buffer = std::make_shared<SharedOutputBuffer>(clock.steady_now());
  std::string const zhong = "\xE4\xB8\xAD";
  auto const file = dir.path() / "out.txt";
  test::write_file(file, "stale content");
  pty_reader_loop(std::make_unique<ScriptedReader>(std::deque<std::string>{
                      "\x1b[32mok " + zhong.substr(0, 1), zhong.substr(1) + "\r\n", "end" + zhong.substr(0, 2)}),
                  buffer, file, clock);
  std::lock_guard lock(buffer->mutex);
  EXPECT_EQ(buffer->data.clean, "ok 中\nend\xEF\xBF\xBD");
  EXPECT_TRUE(buffer->data.closed);
  EXPECT_EQ(test::read_file(file), "ok 中\nend\xEF\xBF\xBD") << "the file is emptied first and gets the same text";
}

TEST(PtyReaderLoop, TakesTheShellsReportedMarksOutOfTheStream) {
  test::TempFolder dir;
  runtime::FakeClock clock;
  auto buffer = std::make_shared<SharedOutputBuffer>(clock.steady_now());
  auto const file = dir.path() / "out.txt";
  std::string const mark = prompt_mark_bytes("31");
  std::string const forged = prompt_mark_bytes("32");
  pty_reader_loop(std::make_unique<ScriptedReader>(std::deque<std::string>{
                      "out1\n" + mark.substr(0, 8), mark.substr(8) + "more\n" + forged, mark.substr(0, 4)}),
                  buffer, file, clock, reporting({prompt_report("31", {3, false})}));
  std::lock_guard lock(buffer->mutex);
  EXPECT_EQ(buffer->data.marks_seen, 1u) << "a mark the shell did not report is not its";
  EXPECT_EQ(buffer->data.last_mark, (ShellMark{3, false}));
  EXPECT_EQ(buffer->data.clean, "out1\nmore\n\x1b]69");
  EXPECT_EQ(test::read_file(file), buffer->data.clean) << "a mark cut off by the end stays as data";
}

// The echo of what the session typed at a prompt ends where the shell starts the line, or, when
// the line never runs, at its next prompt; only that stretch is dropped, however the stream is cut.
TEST(PtyReaderLoop, DropsTheEchoOfTypedTextUpToTheShellsNextMark) {
  std::string const at_prompt = prompt_mark_bytes("20");
  std::string const start = start_mark_bytes("20");
  std::string const prompt = prompt_mark_bytes("21");
  std::vector<std::string> const reports = {prompt_report("20", {0, false}), prompt_report("21", {2, false})};
  struct Case {
    std::string stream;
    std::string kept;
    std::uint64_t prompts;  // after the one typed at
    bool still_hiding;
  };
  std::vector<Case> const cases = {
      {"__norvel_cmd=...\r\nZWNobw==\r\n" + start + "out \xE4\xB8\xAD\r\n" + prompt, "out 中\n", 1, false},
      {"fg\r\n" + prompt + "after\r\n", "after\n", 1, false},
      {"still\r\ntyping\r\n", "", 0, true},
      {"forged\r\n" + start_mark_bytes("19") + prompt_mark_bytes("22"), "", 0, true},
  };
  for (auto const& c : cases) {
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) for (bool const batched : {false, true}) {
      test::TempFolder dir;
      runtime::FakeClock clock;
      auto buffer = std::make_shared<SharedOutputBuffer>(clock.steady_now());
      auto const file = dir.path() / "out.txt";
      std::deque<std::string> pieces{at_prompt};  // an empty read would be the end
      for (auto const& p : {c.stream.substr(0, cut), c.stream.substr(cut)})
        if (!p.empty()) pieces.push_back(p);
      // The session types once the shell waits at its prompt.
      auto type_at_prompt = [&](std::size_t handed) {
        if (handed != 1) return;
        std::lock_guard lock(buffer->mutex);
        buffer->data.hiding_typed = buffer->data.at_prompt;
      };
      pty_reader_loop(std::make_unique<ScriptedReader>(std::move(pieces), batched, type_at_prompt), buffer, file,
                      clock, reporting(reports));
      std::lock_guard lock(buffer->mutex);
      EXPECT_EQ(buffer->data.clean, c.kept) << testing::PrintToString(c.stream) << " cut at " << cut
                                            << (batched ? " in one batch" : "");
      EXPECT_EQ(test::read_file(file), c.kept);
      EXPECT_EQ(buffer->data.marks_seen, c.prompts + 1);
      EXPECT_EQ(buffer->data.hiding_typed, c.still_hiding);
    }
  }
}

// Once the session is told to end, the shell's goodbye (the typed exit, its own "exit") is kept
// neither in the buffer nor in the file.
TEST(PtyReaderLoop, KeepsNothingOnceTheSessionEnds) {
  test::TempFolder dir;
  runtime::FakeClock clock;
  auto buffer = std::make_shared<SharedOutputBuffer>(clock.steady_now());
  auto const file = dir.path() / "out.txt";
  auto end_before_second = [&](std::size_t handed) {
    if (handed == 1) buffer->ending.store(true);
  };
  pty_reader_loop(std::make_unique<ScriptedReader>(std::deque<std::string>{"kept\r\n", "exit\r\nexit\r\n"}, false,
                                                   end_before_second),
                  buffer, file, clock);
  std::lock_guard lock(buffer->mutex);
  EXPECT_EQ(buffer->data.clean, "kept\n");
  EXPECT_EQ(test::read_file(file), "kept\n");
  EXPECT_EQ(written_file_lines(buffer->data), 1u);
}

// A batch is handled in place: a character and a mark cut by the same read boundary, marks and
// control bytes next to multi-byte characters, cut into three reads at every pair of places.
TEST(PtyReaderLoop, TakesMarksAndControlBytesOutHoweverTheStreamIsCut) {
  std::string const stream = "one\r\n\xE4\xB8\xAD" + prompt_mark_bytes("1") + "\xE6\x96\x87\x07\r\n" +
                             start_mark_bytes("1") + "two\x08\r\n" + prompt_mark_bytes("2") + "\xE4\xB8\xAD";
  std::string const kept = "one\n中文\ntwo\n中";
  test::TempFolder dir;
  auto const file = dir.path() / "out.txt";  // emptied by every run
  for (std::size_t a = 0; a <= stream.size(); ++a)
    for (std::size_t b = a; b <= stream.size(); ++b)
      for (bool const batched : {false, true}) {
        runtime::FakeClock clock;
        auto buffer = std::make_shared<SharedOutputBuffer>(clock.steady_now());
        std::deque<std::string> pieces;
        for (auto const& p : {stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)})
          if (!p.empty()) pieces.push_back(p);
        pty_reader_loop(std::make_unique<ScriptedReader>(std::move(pieces), batched), buffer, file, clock,
                        reporting({prompt_report("1", {0, false}), prompt_report("2", {7, false})}));
        std::lock_guard lock(buffer->mutex);
        ASSERT_EQ(buffer->data.clean, kept) << "cut at " << a << " and " << b << (batched ? " in one batch" : "");
        ASSERT_EQ(test::read_file(file), kept);
        ASSERT_EQ(buffer->data.marks_seen, 2u);
        ASSERT_EQ(buffer->data.last_mark, (ShellMark{7, false}));
        ASSERT_EQ(written_file_lines(buffer->data), 4u);
      }
}

// The reply's line count comes from the reader's own count of what it wrote to the file.
TEST(PtyReaderLoop, CountsTheLinesOfTheFileItWrites) {
  std::vector<std::deque<std::string>> const streams = {
      {},
      {"a"},
      {"a\r\n", "b"},
      {"a\r\nb\r\n"},
      {"\x1b[1m\r\n\x1b[0m", "\xE4\xB8", "\xAD\n\n"},
      {"x\n", "\x1b[0m"},  // a chunk of escapes alone leaves the last line as it was
      {"\xE4\xB8"},          // cut off at the end
  };
  for (auto const& stream : streams) {
    test::TempFolder dir;
    runtime::FakeClock clock;
    auto buffer = std::make_shared<SharedOutputBuffer>(clock.steady_now());
    auto const file = dir.path() / "out.txt";
    pty_reader_loop(std::make_unique<ScriptedReader>(stream), buffer, file, clock);
    std::lock_guard lock(buffer->mutex);
    EXPECT_EQ(written_file_lines(buffer->data), count_output_file_lines(file)) << testing::PrintToString(stream);
  }
  runtime::FakeClock clock;
  auto buffer = std::make_shared<SharedOutputBuffer>(clock.steady_now());
  pty_reader_loop(std::make_unique<ScriptedReader>(std::deque<std::string>{"lost\n"}), buffer, "/dev/full", clock);
  std::lock_guard lock(buffer->mutex);
  EXPECT_EQ(written_file_lines(buffer->data), std::nullopt) << "a file that did not take a write is read again";
}

// Hands over runs of chunks: a run's first chunk after a read that would wait, the rest as
// already waiting. At each wait it checks that the buffer and the file hold, escape-free,
// everything that came before.
class WaitingReader final : public platform::ByteReader {
 public:
  WaitingReader(std::vector<std::vector<std::string>> runs, std::string mark,
                std::shared_ptr<SharedOutputBuffer> buffer, std::filesystem::path file, int& waits)
      : runs_(std::move(runs)), mark_(std::move(mark)), buffer_(std::move(buffer)), file_(std::move(file)),
        waits_(waits) {}
  Result<std::size_t> read(char* out, std::size_t size) override {
    check("at a wait after " + std::to_string(came_.size()) + " bytes");
    ++waits_;
    if (next_ == runs_.size()) return std::size_t{0};
    run_ = next_++;
    at_ = 0;
    return hand(out, size);
  }
  Result<std::size_t> read_ready(char* out, std::size_t size) override {
    if (run_ == runs_.size() || at_ == runs_[run_].size()) return std::size_t{0};
    return hand(out, size);
  }
  // Everything handed over so far is in the buffer and in the file.
  void check(std::string const& when) {
    std::string expected;
    for (std::size_t at = 0; at < came_.size();) {
      if (came_.compare(at, mark_.size(), mark_) == 0) {
        at += mark_.size();
        continue;
      }
      if (came_[at] != '\r') expected += came_[at];
      ++at;
    }
    std::lock_guard lock(buffer_->mutex);
    EXPECT_EQ(buffer_->data.clean, expected) << when;
    EXPECT_EQ(test::read_file(file_), expected) << when;
  }

 private:
  Result<std::size_t> hand(char* out, std::size_t size) {
    std::string const& c = runs_[run_][at_++];
    EXPECT_LE(c.size(), size);
    std::copy_n(c.data(), c.size(), out);
    came_ += c;
    return c.size();
  }

  std::vector<std::vector<std::string>> runs_;
  std::string mark_;
  std::shared_ptr<SharedOutputBuffer> buffer_;
  std::filesystem::path file_;
  int& waits_;
  std::size_t next_ = 0, run_ = 0, at_ = 0;
  std::string came_;
};

// The reader takes what is ready without waiting in one go, but hands it on before it waits for
// more and before it tells of the shell's prompt: a status asked for while the terminal is quiet,
// and a reply built at the prompt, see all of it. Runs from one chunk to several batches.
TEST(PtyReaderLoop, HandsOnWhatCameBeforeItWaitsOrTellsOfAPrompt) {
  std::string const mark = prompt_mark_bytes("5");
  std::vector<std::string> long_run;
  for (int i = 0; i < 300; ++i) long_run.push_back(fmt::format("{:04} {}\r\n", i, std::string(1000, 'y')));
  std::vector<std::vector<std::vector<std::string>>> const scripts = {
      {{"one\r\n"}, {"two\r\n", "three\r\n"}, {"four\r\n" + mark}},
      {long_run, {"tail\r\n", "end " + mark}},
      {{"a\r\n", "b" + mark, "after the prompt\r\n"}, {"x"}},
  };
  for (auto const& script : scripts) {
    test::TempFolder dir;
    runtime::FakeClock clock;
    auto buffer = std::make_shared<SharedOutputBuffer>(clock.steady_now());
    auto const file = dir.path() / "out.txt";
    int waits = 0, prompts = 0;
    auto reader = std::make_unique<WaitingReader>(script, mark, buffer, file, waits);
    WaitingReader* watch = reader.get();  // alive while the loop runs
    buffer->on_prompt = [&](SharedOutputBuffer& told) {
      EXPECT_EQ(&told, buffer.get());
      watch->check("when the prompt is told");
      ++prompts;
    };
    pty_reader_loop(std::move(reader), buffer, file, clock, reporting({prompt_report("5", {0, false})}));
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(waits, static_cast<int>(script.size()) + 1);
  }
}

TEST(PtyReaderLoop, ReadErrorClosesTheBuffer) {
  for (bool const batched : {false, true}) {
    test::TempFolder dir;
    runtime::FakeClock clock;
    auto buffer = std::make_shared<SharedOutputBuffer>(clock.steady_now());
    auto const file = dir.path() / "o.txt";
    pty_reader_loop(std::make_unique<ScriptedReader>(std::deque<std::string>{"a", "b\n", "<error>", "never"}, batched),
                    buffer, file, clock);
    std::lock_guard lock(buffer->mutex);
    EXPECT_TRUE(buffer->data.closed);
    EXPECT_EQ(buffer->data.clean, "ab\n") << "what came before the failure is kept" << (batched ? " (one batch)" : "");
    EXPECT_EQ(test::read_file(file), "ab\n");
  }
}

// A writer that keeps printing with short pauses between its writes: what it printed is taken
// while it keeps coming, and is in the buffer and the file before the reader waits for longer,
// and at the latest once the first of it has waited kHandOnDelay.
class PausingWriter final : public platform::ByteReader {
 public:
  // `waits` and `soon` count the reads that wait and the waits of at most kHandOnDelay; they
  // outlive the reader, which the loop ends with itself.
  PausingWriter(std::vector<std::string> later, std::chrono::milliseconds pause,
                std::shared_ptr<SharedOutputBuffer> buffer, std::filesystem::path file, int& waits, int& soon)
      : later_(std::move(later)),
        pause_(pause),
        buffer_(std::move(buffer)),
        file_(std::move(file)),
        waits_(waits),
        soon_(soon) {}
  Result<std::size_t> read(char* out, std::size_t size) override {
    ++waits_;
    if (waits_ == 1) return hand("first\r\n", out, size);
    std::lock_guard lock(buffer_->mutex);
    std::string expected;
    for (char c : came_)
      if (c != '\r') expected += c;
    EXPECT_EQ(buffer_->data.clean, expected) << "at wait " << waits_;
    EXPECT_EQ(test::read_file(file_), expected) << "at wait " << waits_;
    if (next_ < later_.size()) return hand(later_[next_++], out, size);
    return std::size_t{0};
  }
  std::optional<std::size_t> read_soon(char* out, std::size_t size, std::chrono::microseconds wait) override {
    EXPECT_LE(wait, kHandOnDelay);
    ++soon_;
    if (next_ == later_.size()) return std::nullopt;
    std::this_thread::sleep_for(pause_);
    return *hand(later_[next_++], out, size);
  }

 private:
  Result<std::size_t> hand(std::string const& c, char* out, std::size_t size) {
    EXPECT_LE(c.size(), size);
    std::copy_n(c.data(), c.size(), out);
    came_ += c;
    return c.size();
  }
  std::vector<std::string> later_;
  std::chrono::milliseconds pause_;
  std::shared_ptr<SharedOutputBuffer> buffer_;
  std::filesystem::path file_;
  int& waits_;
  int& soon_;
  std::size_t next_ = 0;
  std::string came_;
};

TEST(PtyReaderLoop, OutputThatKeepsComingIsHandedOnTogetherAndNeverLate) {
  std::vector<std::string> const later{"two\r\n", "three\r\n", "four\r\n", "five\r\n"};
  struct Case {
    std::chrono::milliseconds pause;
    int least_waits, most_waits;  // reads that wait
    int least_soon, most_soon;    // waits of at most kHandOnDelay
  };
  // Without pauses every later write comes within the short wait and one last wait finds none (a
  // stall of the machine longer than kHandOnDelay may hand on once more); with pauses longer than
  // kHandOnDelay each write is handed on before the next is waited for.
  for (Case const c : {Case{std::chrono::milliseconds(0), 2, 3, 3, 5}, Case{kHandOnDelay * 3, 4, 4, 3, 3}}) {
    test::TempFolder dir;
    runtime::FakeClock clock;
    auto buffer = std::make_shared<SharedOutputBuffer>(clock.steady_now());
    auto const file = dir.path() / "out.txt";
    int waits = 0, soon = 0;
    pty_reader_loop(std::make_unique<PausingWriter>(later, c.pause, buffer, file, waits, soon), buffer, file, clock);
    EXPECT_GE(waits, c.least_waits) << c.pause.count();
    EXPECT_LE(waits, c.most_waits) << c.pause.count();
    EXPECT_GE(soon, c.least_soon) << c.pause.count();
    EXPECT_LE(soon, c.most_soon) << c.pause.count();
    std::lock_guard lock(buffer->mutex);
    EXPECT_EQ(buffer->data.clean, "first\ntwo\nthree\nfour\nfive\n");
  }
}

}  // namespace
}  // namespace norvel::terminal

namespace norvel::terminal {
namespace {

// A sequence cut in two by the reads is taken out as if it had come whole, wherever the cut
// falls; so is one cut in three.
TEST(PtyReaderLoop, ASequenceCutByTheReadsIsTakenOutWhole) {
  std::string const stream = "\x1b[32mgreen\x1b[0m\r\n\x1b]0;a title\x07x\x1b]2;t\x1b\\y\x1b(Bz\n";
  std::string const clean = "green\nxyz\n";
  for (std::size_t first = 1; first < stream.size(); ++first)
    for (std::size_t second : {first, std::min(first + 3, stream.size() - 1)}) {
      SCOPED_TRACE(fmt::format("cut at {} and {}", first, second));
      test::TempFolder dir;
      runtime::FakeClock clock;
      auto buffer = std::make_shared<SharedOutputBuffer>(clock.steady_now());
      auto const file = dir.path() / "out.txt";
      std::deque<std::string> pieces{stream.substr(0, first)};
      if (second > first) pieces.push_back(stream.substr(first, second - first));
      pieces.push_back(stream.substr(second));
      pty_reader_loop(std::make_unique<ScriptedReader>(std::move(pieces)), buffer, file, clock);
      std::lock_guard lock(buffer->mutex);
      EXPECT_EQ(buffer->data.clean, clean);
      EXPECT_EQ(test::read_file(file), clean);
    }
}

// With a store, the file stops at its cap with a line that says so; the buffer goes on, knows
// the file was cut, and counts the file's lines as the file holds them.
TEST(PtyReaderLoop, AFileAtItsCapIsCutWithAMarkAndCountedAsItIs) {
  test::TempFolder dir;
  runtime::FakeClock clock;
  auto store = std::make_shared<OutputStore>(dir.path(), OutputLimits{32 << 10, 1 << 30, std::chrono::hours(1)});
  auto const file = dir.path() / "capped.txt";
  std::deque<std::string> pieces;
  for (int i = 0; i < 200; ++i) pieces.push_back(fmt::format("{:0>500}\r\n", i));
  pieces.push_back("last words\r\n");
  auto buffer = std::make_shared<SharedOutputBuffer>(clock.steady_now());
  pty_reader_loop(std::make_unique<ScriptedReader>(std::move(pieces)), buffer, file, clock, nullptr,
                  store->open_session(file));
  std::string const text = test::read_file(file);
  EXPECT_LE(text.size(), 32u << 10);
  EXPECT_TRUE(text.ends_with(OutputStore::cut_mark(32 << 10, false))) << text.substr(text.size() - 300);
  std::lock_guard lock(buffer->mutex);
  EXPECT_TRUE(buffer->data.file_cut);
  EXPECT_EQ(buffer->data.file_cap, 32u << 10);
  EXPECT_TRUE(buffer->data.clean.ends_with("last words\n")) << "the buffer has all of it";
  EXPECT_EQ(written_file_lines(buffer->data), count_output_file_lines(file));
  auto index = store->index_of(file);
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, *index_file(file)) << "its index, kept as it wrote, is the file's";
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "capped.idx"));
}

}  // namespace
}  // namespace norvel::terminal
