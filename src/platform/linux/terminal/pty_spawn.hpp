// Starting a child on a new pseudo terminal (fork/exec, its own session, the terminal as its
// controlling tty), and the child handle both the plain and the confined terminals hand out.
#pragma once

#include "common/result.hpp"
#include "platform/linux/tree/contained_tree.hpp"
#include "platform/linux/unique_fd.hpp"
#include "platform/process_tree.hpp"
#include "platform/pty.hpp"

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <unistd.h>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace norvel::platform::pty_detail {

// "{call} failed: {os error}", with the error number kept.
Error call_failed(std::string_view call, int err);

// Steps the child takes of its own after changing folder and before running the program.
struct ChildSteps {
  // One name per step, for the "{name} failed" text of the step that fails.
  std::span<char const* const> names;
  // Runs in the child between fork and exec, so async-signal-safe calls only. Returns the index
  // of the step that failed with errno set, or -1 when all passed.
  int (*run)(void const* context) = nullptr;
  void const* context = nullptr;
};

// The parent's side of a started child. `pid` is the session's keeper, which leads the
// terminal's session and is the parent of the program (and of what the program leaves behind).
struct SpawnedPty {
  pid_t pid = -1;
  // The keeper joined it before it started the program.
  std::shared_ptr<ContainedTree> tree;
  UniqueFd master;
  UniqueFd writer;
  // Closed by the parent when the child handle goes, so a blocked read ends.
  UniqueFd hangup_read;
  UniqueFd hangup_write;
  // The keeper writes the program's status here (an int) when the program ends.
  UniqueFd exit_read;
  // The reading end of the program's channel, when the request asked for one.
  UniqueFd channel;
};

// Descriptors this side keeps open into the child are moved to this number or above, so that
// none of them is where the child's channel goes.
inline constexpr int kFirstKeptFd = 10;
// `fd` at kFirstKeptFd or above, close-on-exec; the original is closed. -1 when it cannot be moved.
int move_above_channel(int fd);

// Opens the terminal, starts the program on it and waits until it has either been replaced by
// the program or reported the step that failed.
// The reading end of a program's channel. The terminal's reader drains it whenever the kernel
// has datagrams for it (pump), so that nobody who floods the channel with datagrams of their own
// can make the program wait to send; what the program sent is kept, boundedly, until taken.
// The program is known by its first datagram, which only a descendant of `keeper` can send.
class SocketChannel {
 public:
  SocketChannel(UniqueFd fd, pid_t keeper);
  int fd() const { return fd_.get(); }
  void pump();
  std::vector<std::string> take();

 private:
  void pump_locked();

  std::mutex mutex_;
  UniqueFd fd_;
  pid_t const keeper_;
  pid_t program_ = -1;
  std::deque<std::string> kept_;
};

std::unique_ptr<ChildChannel> share_child_channel(std::shared_ptr<SocketChannel> channel);

// With a channel, the code that starts the program sends its first datagram, unless
// `program_says_hello` leaves that to the program itself (a helper that runs the real one).
Result<SpawnedPty> spawn_on_pty(PtyOpenRequest const& request, ChildSteps const& steps = {},
                                bool program_says_hello = false);

// With a channel, the reader drains it while it waits for the terminal.
std::unique_ptr<ByteReader> make_pty_reader(UniqueFd master, UniqueFd hangup,
                                            std::shared_ptr<SocketChannel> channel = nullptr);
std::unique_ptr<ByteWriter> make_pty_writer(UniqueFd fd);


// The keeper's tree as the session owns it: the keeper stays unreaped until the tree has been
// ended, so that its number cannot name anything else meanwhile.
class KeeperTree final : public ProcessTree {
 public:
  KeeperTree(std::shared_ptr<ContainedTree> tree, pid_t keeper) : tree_(std::move(tree)), keeper_(keeper) {}
  ~KeeperTree() override {
    (void)tree_->terminate();
    tree_.reset();
    int status = 0;
    while (waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
    }
    own_children::forget(keeper_);
  }
  Result<void> terminate() override { return tree_->terminate(); }

 private:
  std::shared_ptr<ContainedTree> tree_;
  pid_t const keeper_;
};

// A started child as `Interface` (PtyChild or one derived from it) sees it.
template <class Interface>
class PtyChildOf final : public Interface {
 public:
  explicit PtyChildOf(SpawnedPty spawned)
      : pid_(spawned.pid),
        tree_(std::make_shared<KeeperTree>(std::move(spawned.tree), spawned.pid)),
        channel_(spawned.channel ? std::make_shared<SocketChannel>(std::move(spawned.channel), spawned.pid) : nullptr),
        reader_(make_pty_reader(std::move(spawned.master), std::move(spawned.hangup_read), channel_)),
        writer_(make_pty_writer(std::move(spawned.writer))),
        hangup_(std::move(spawned.hangup_write)),
        exit_(std::move(spawned.exit_read)) {}

  ~PtyChildOf() override {
    hangup_.reset();
    std::lock_guard lock(mutex_);
    tree_.reset();
  }

  int pid() const { return pid_; }
  std::unique_ptr<ByteReader> take_reader() override {
    std::lock_guard lock(mutex_);
    return std::move(reader_);
  }
  std::unique_ptr<ByteWriter> take_writer() override {
    std::lock_guard lock(mutex_);
    return std::move(writer_);
  }
  std::unique_ptr<ChildChannel> take_channel() override {
    std::lock_guard lock(mutex_);
    return channel_ ? share_child_channel(std::exchange(channel_, nullptr)) : nullptr;
  }
  std::shared_ptr<ProcessTree> process_tree() const override {
    std::lock_guard lock(mutex_);
    return tree_;
  }

  std::uint32_t wait_exit() override {
    {
      std::lock_guard lock(mutex_);
      reader_.reset();
      writer_.reset();
    }
    // The keeper tells how the program ended; a keeper that ends without telling was killed
    // with its tree, and its own status tells that.
    int reported = 0;
    std::size_t got = 0;
    while (got < sizeof reported) {
      ssize_t const n = ::read(exit_.get(), reinterpret_cast<char*>(&reported) + got, sizeof reported - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    std::uint32_t code = static_cast<std::uint32_t>(reported);
    siginfo_t info{};
    // WNOWAIT leaves the keeper to the process tree, which collects it when its last owner goes.
    while (got < sizeof reported) {
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) {
        code = info.si_code == CLD_EXITED ? static_cast<std::uint32_t>(info.si_status)
                                          : 128u + static_cast<std::uint32_t>(info.si_status);
        break;
      }
      if (errno != EINTR) break;
    }
    // A keeper gone before its program is a session ended from inside (its keeper killed): what is
    // left of it goes now, not when the session's owner lets it go.
    if (got < sizeof reported) {
      std::lock_guard lock(mutex_);
      if (tree_) (void)tree_->terminate();
    }
    hangup_.reset();
    std::lock_guard lock(mutex_);
    tree_.reset();
    return code;
  }

 private:
  pid_t const pid_;
  mutable std::mutex mutex_;
  std::shared_ptr<ProcessTree> tree_;
  std::shared_ptr<SocketChannel> channel_;
  std::unique_ptr<ByteReader> reader_;
  std::unique_ptr<ByteWriter> writer_;
  UniqueFd hangup_;
  UniqueFd exit_;
};

}  // namespace norvel::platform::pty_detail
