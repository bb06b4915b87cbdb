// A server child's pipes: what is already in the pipe is read at once, yet a reader that always
// finds more does not keep its thread from the other work queued on it; a pipe asked to hold a
// large message takes it whole while nobody reads.
#include "platform/child_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace norvel::platform {
namespace {

namespace asio = boost::asio;

// 32 KiB fits in any pipe, so the child has written all of it once it says so on its error output.
constexpr std::size_t kBytes = 32768;
constexpr char const* kFillThenWait = "head -c 32768 /dev/zero; echo written >&2; exec sleep 60";

// Reads the child's error output into `said` until it says it has written its output (true).
asio::awaitable<bool> until_written(AsyncPipeReader& err, std::string& said) {
  std::array<char, 64> note{};
  while (said.find("written") == std::string::npos) {
    auto n = co_await err.read_some(note);
    if (!n || *n == 0) co_return false;
    said.append(note.data(), *n);
  }
  co_return true;
}

TEST(ChildOutput, AFullPipeIsReadWholeWithoutStarvingOtherWork) {
  asio::io_context io(1);
  auto child = spawn_child_process({"/bin/sh", {"-c", kFillThenWait}, {}, "/"}, io.get_executor());
  ASSERT_TRUE(child) << child.error().message;
  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();

  std::size_t total = 0;
  std::size_t reads = 0;
  std::optional<std::size_t> other_work_ran_at;  // reads done when the posted handler ran
  std::string said;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (!co_await until_written(*err, said)) co_return;
        // Small reads, so the pipe holds far more than one run of reads takes.
        std::array<char, 16> buffer{};
        while (total < kBytes) {
          auto n = co_await out->read_some(buffer);
          if (!n || *n == 0) co_return;
          total += *n;
          if (++reads == 1) asio::post(io, [&] { other_work_ran_at = reads; });
        }
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(30));

  ASSERT_NE(said.find("written"), std::string::npos) << "the child never finished writing: " << said;
  EXPECT_EQ(total, kBytes);
  ASSERT_TRUE(other_work_ran_at.has_value()) << "work posted during the reads never ran";
  // 2048 reads empty the pipe: work queued after the first must run long before that.
  EXPECT_LT(*other_work_ran_at, 1000u) << "the reader kept the thread for " << *other_work_ran_at << " reads";
}

TEST(ChildOutput, PipesAskedToHoldALargeMessageTakeItWholeWhileNobodyReads) {
  constexpr std::size_t kLarge = std::size_t{1} << 20;
  asio::io_context io(1);
  // Reads one line, then writes the large message and says so; never reads the rest of its input.
  auto child = spawn_child_process(
      {"/bin/sh", {"-c", "read go; head -c 1048576 /dev/zero; echo written >&2; exec sleep 60"}, {}, "/"},
      io.get_executor());
  ASSERT_TRUE(child) << child.error().message;
  auto in = (*child)->take_stdin();
  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();

  out->hold_at_once(kLarge);
  ASSERT_TRUE(in->write_now("go\n"));
  std::string said;
  std::size_t total = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (!co_await until_written(*err, said)) co_return;
        std::array<char, 65536> buffer{};
        while (total < kLarge) {
          auto n = co_await out->read_some(buffer);
          if (!n || *n == 0) co_return;
          total += *n;
        }
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(30));
  ASSERT_NE(said.find("written"), std::string::npos) << "the child's message did not fit its output pipe";
  EXPECT_EQ(total, kLarge);

  // The child reads no more: only a pipe that holds the whole message takes it at once.
  in->hold_at_once(kLarge);
  auto taken = in->write_now(std::string(kLarge, 'x'));
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(*taken, kLarge);
}

}  // namespace
}  // namespace norvel::platform
