// The session reader on a real terminal: output written a little at a time reaches the buffer
// in order and whole, and is never held back for as long as the writer keeps on, whatever
// interrupts the reader.
#include "ht_integration/pty_backend/output_buffer.hpp"
#include "platform/linux/terminal/pty_spawn.hpp"
#include "runtime/clock.hpp"
#include "unit/terminal/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace norvel::terminal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void ignore_signal(int) {}

// A terminal with no process on it, read by the session's reader on a thread of its own: this
// side writes its other end.
struct Terminal {
  Terminal() {
    int const m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(m, 0);
    EXPECT_EQ(::grantpt(m), 0);
    EXPECT_EQ(::unlockpt(m), 0);
    slave = ::open(::ptsname(m), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0);
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);  // bytes as written, no CR added
    ::tcsetattr(slave, TCSANOW, &t);
    int hang[2];
    EXPECT_EQ(::pipe2(hang, O_CLOEXEC), 0);
    hangup_writer = hang[1];
    loop = std::thread([this, r = platform::pty_detail::make_pty_reader(
                                  platform::UniqueFd(m), platform::UniqueFd(hang[0]))]() mutable {
      pty_reader_loop(std::move(r), buffer, file, runtime::system_clock());
    });
  }
  ~Terminal() {
    if (slave >= 0) end();
  }
  // The terminal's end, and the reader's.
  void end() {
    ::close(std::exchange(slave, -1));
    ::close(std::exchange(hangup_writer, -1));
    loop.join();
  }
  // After the end: the buffer and the file hold `expected` and the buffer tells of the end.
  void expect_holds(std::string const& expected) {
    std::lock_guard lock(buffer->mutex);
    EXPECT_EQ(buffer->data.clean, expected);
    EXPECT_EQ(test::read_file(file), expected);
    EXPECT_TRUE(buffer->data.closed);
  }
  test::TempFolder dir;
  std::filesystem::path const file = dir.path() / "out.txt";
  std::shared_ptr<SharedOutputBuffer> const buffer =
      std::make_shared<SharedOutputBuffer>(runtime::system_clock().steady_now());
  int slave = -1;
  int hangup_writer = -1;
  std::thread loop;
};

TEST(PtyReaderTiming, TrickledOutputArrivesWholeInOrderAndIsNeverHeldBackWhileTheWriterKeepsOn) {
  struct Case {
    char const* name;
    std::chrono::microseconds gap;  // between the writer's bytes
    bool interrupted;               // the reader is sent signals all along
  };
  // A byte every 2 ms keeps the reader's short wait from ever timing out on its own; every
  // 100 us is a writer that hardly pauses.
  for (Case const c : {Case{"2ms", 2000us, false}, Case{"2ms interrupted", 2000us, true},
                       Case{"100us", 100us, false}, Case{"100us interrupted", 100us, true}}) {
    SCOPED_TRACE(c.name);
    struct sigaction act {};
    act.sa_handler = ignore_signal;  // no SA_RESTART: poll and read see EINTR
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &act, &old), 0);

    Terminal t;
    auto const& buffer = t.buffer;
    std::atomic<bool> writing{true};
    std::thread interrupter([&] {
      while (c.interrupted && writing.load()) {
        ::pthread_kill(t.loop.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(150us);
      }
    });

    // The reader's start (its thread, its file) is no part of the measure.
    std::string expected = "^";
    EXPECT_EQ(::write(t.slave, "^", 1), 1);
    EXPECT_TRUE(test::eventually([&] {
      std::lock_guard lock(buffer->mutex);
      return buffer->data.clean == "^";
    }));
    constexpr int kBytes = 400;
    std::vector<Clock::time_point> written(kBytes), seen(kBytes);
    std::thread watcher([&] {
      auto const give_up = Clock::now() + 20s;
      std::size_t have = 0;
      while (have < kBytes && Clock::now() < give_up) {
        std::size_t size;
        {
          std::lock_guard lock(buffer->mutex);
          size = buffer->data.clean.size() - 1;
        }
        auto const now = Clock::now();
        for (; have < size && have < kBytes; ++have) seen[have] = now;
        std::this_thread::sleep_for(50us);
      }
    });
    for (int i = 0; i < kBytes; ++i) {
      char const b = static_cast<char>('a' + i % 26);
      expected += b;
      written[i] = Clock::now();
      EXPECT_EQ(::write(t.slave, &b, 1), 1);
      std::this_thread::sleep_until(written[i] + c.gap);
    }
    watcher.join();
    writing = false;
    interrupter.join();
    t.end();
    ::sigaction(SIGUSR1, &old, nullptr);

    Clock::duration latest{};
    for (int i = 0; i < kBytes; ++i) latest = std::max(latest, seen[i] - written[i]);
    // Far less than the run of the slow writer (0.8 s), which a hand-on put off while the
    // writer keeps on would take; the margin over kHandOnDelay is for a busy machine.
    EXPECT_LT(latest, 200ms)
        << std::chrono::duration_cast<std::chrono::microseconds>(latest).count() << " us";
    t.expect_holds(expected);
  }
}

TEST(PtyReaderTiming, OutputWrittenJustBeforeTheTerminalEndsIsKept) {
  // The end comes while the reader waits briefly for more after the first piece, and, in the
  // second case, after the reader has gone back to waiting without a limit.
  for (auto const pause : {0us, 500us, 20000us}) {
    SCOPED_TRACE(pause.count());
    Terminal t;
    std::string const first = "first piece|", last = std::string(5000, 'z') + "|last";
    EXPECT_EQ(::write(t.slave, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::this_thread::sleep_for(pause);
    EXPECT_EQ(::write(t.slave, last.data(), last.size()), static_cast<ssize_t>(last.size()));
    t.end();
    t.expect_holds(first + last);
  }
}

}  // namespace
}  // namespace norvel::terminal
