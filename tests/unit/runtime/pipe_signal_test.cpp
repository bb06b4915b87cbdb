// The runtime's event-loop threads keep SIGPIPE blocked so that their pipe writes cost no mask
// changes; nothing else may notice: a write to a pipe with no reader fails with EPIPE on any
// thread and leaves no signal behind, while pool jobs and the programs started from a loop
// thread see the signal as the process itself does.
#include "platform/child_process.hpp"
#include "platform/linux/pipe_write.hpp"
#include "runtime/block_on.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <span>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace norvel {
namespace {

namespace asio = boost::asio;

bool pipe_signal_blocked_here() {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGPIPE) == 1;
}

bool pipe_signal_pending_here() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// A write to a pipe whose read end is closed, as seen from the calling thread.
struct BrokenWrite {
  ssize_t result = 0;
  int error = 0;
  bool pending_after = true;
  bool blocked_after = false;
};

BrokenWrite write_to_broken_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  ::close(fds[0]);
  BrokenWrite w;
  w.result = platform::write_without_sigpipe(fds[1], "x", 1);
  w.error = errno;
  w.pending_after = pipe_signal_pending_here();
  w.blocked_after = pipe_signal_blocked_here();
  ::close(fds[1]);
  return w;
}

TEST(PipeSignal, ABrokenPipeFailsTheWriteOnEveryKindOfThread) {
  runtime::Runtime rt;
  auto on_loop = runtime::block_on(rt, []() -> asio::awaitable<BrokenWrite> { co_return write_to_broken_pipe(); }());
  auto in_pool = runtime::block_on(rt, [](runtime::Runtime* r) -> asio::awaitable<BrokenWrite> {
    co_return co_await r->blocking().run([] { return write_to_broken_pipe(); });
  }(&rt));
  bool const blocked_by_whoever_started_the_test = pipe_signal_blocked_here();
  auto elsewhere = write_to_broken_pipe();
  struct Case {
    char const* where;
    BrokenWrite seen;
    bool blocked;
  };
  for (auto const& c : {Case{"event loop", on_loop, true}, Case{"pool job", in_pool, false},
                        Case{"test thread", elsewhere, blocked_by_whoever_started_the_test}}) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(c.seen.result, -1);
    EXPECT_EQ(c.seen.error, EPIPE);
    EXPECT_FALSE(c.seen.pending_after);
    EXPECT_EQ(c.seen.blocked_after, c.blocked);
  }
}

// SigBlk of /proc/self/status as the started program reads it for itself: exec'd, since a shell
// may clear its mask before it runs a command.
constexpr char const* kShowBlocked = "exec sed -n 's/^SigBlk:[[:space:]]*//p' /proc/self/status";

struct Shown {
  std::string error;  // the spawn's or the read's
  std::string text;
};

// Started by the platform layer as `how` says, and what it printed.
asio::awaitable<Shown> blocked_in_child(platform::ChildSpawnRequest request) {
  Shown shown;
  auto child = platform::spawn_child_process(request, co_await asio::this_coro::executor);
  if (!child) {
    shown.error = child.error().message;
    co_return shown;
  }
  auto out = (*child)->take_stdout();
  std::string buffer(64, '\0');
  while (true) {
    auto n = co_await out->read_some(std::span<char>(buffer.data(), buffer.size()));
    if (!n) shown.error = n.error().message;
    if (!n || *n == 0) break;
    shown.text.append(buffer.data(), *n);
  }
  co_return shown;
}

TEST(PipeSignal, AProgramStartedFromAnEventLoopThreadBlocksNothing) {
  runtime::Runtime rt;
  struct Case {
    char const* how;
    bool end_with_parent;
    bool contain_tree;
  };
  for (auto const& c : {Case{"plain", false, false}, Case{"ending with its parent", true, false},
                        Case{"in a contained tree", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.how);
    platform::ChildSpawnRequest request{"/bin/sh", {"-c", kShowBlocked}, {}, "/"};
    request.end_with_parent = c.end_with_parent;
    request.contain_tree = c.contain_tree;
    auto shown = runtime::block_on(rt, [](platform::ChildSpawnRequest r) -> asio::awaitable<Shown> {
      EXPECT_TRUE(pipe_signal_blocked_here());
      co_return co_await blocked_in_child(std::move(r));
    }(std::move(request)));
    ASSERT_EQ(shown.error, "");
    // Sixteen hex digits and a line feed, every bit clear.
    EXPECT_EQ(shown.text, "0000000000000000\n");
  }
}

}  // namespace
}  // namespace norvel
