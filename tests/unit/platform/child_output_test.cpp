// Reading a server child's output: what is already in the pipe is read at once, yet a reader that
// always finds more does not keep its thread from the other work queued on it.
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
        std::array<char, 64> note{};
        while (said.find("written") == std::string::npos) {
          auto n = co_await err->read_some(note);
          if (!n || *n == 0) co_return;
          said.append(note.data(), *n);
        }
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

}  // namespace
}  // namespace norvel::platform
