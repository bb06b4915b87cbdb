// Programs started on a pseudo terminal of their own: their two byte streams and their process tree.
#pragma once

#include "common/result.hpp"
#include "platform/process_tree.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvel::platform {

// A blocking source of bytes. read() gives 0 at the end of the stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  // What can be had without waiting; 0 when nothing is ready now (the end, or a failure, is
  // told by the next read()).
  virtual Result<std::size_t> read_ready(char* /*buffer*/, std::size_t /*size*/) { return std::size_t{0}; }
  // Bytes that come within `wait`, or none: nothing came (or the end did, or a failure, which the
  // next read() tells).
  virtual std::optional<std::size_t> read_soon(char* /*buffer*/, std::size_t /*size*/,
                                               std::chrono::microseconds /*wait*/) {
    return std::nullopt;
  }
};

// A blocking sink of bytes.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<void> write_all(std::string_view bytes) = 0;
  virtual Result<void> flush() = 0;
};

struct PtyOpenRequest {
  std::uint16_t rows = 50;
  std::uint16_t cols = 200;
  std::filesystem::path program;  // run as it is, never looked up on PATH
  std::vector<std::string> args;  // after the program's own name
  std::optional<std::string> cwd;  // absent: the child starts in our current folder
  // Laid over this process's environment; absent or empty: the child inherits it unchanged.
  std::optional<std::map<std::string, std::string>> env;
  // `env` is the child's whole environment; nothing of this process's is inherited.
  bool env_is_whole = false;
  // The program finds a datagram socket at kChildChannelFd; what it sends there itself is read
  // through the child's channel.
  bool channel = false;
  // The program runs from a copy nobody may read or change, which the kernel runs not dumpable:
  // no other process of the user (root aside) can trace it, open its memory or take its
  // descriptors. What it runs in turn runs as usual. A script cannot be run so.
  bool sealed_program = false;
};

// Where the program started on the terminal finds its channel.
inline constexpr int kChildChannelFd = 9;

// Datagrams that the program started on the terminal sends itself on kChildChannelFd. The
// kernel names the sender of each one, so what another process sends there (one the program
// passed the descriptor on to, or one that took a copy of it with pidfd_getfd) is dropped. The
// program is known by a first datagram sent from its process before it runs (by the code that
// starts it), which only a descendant of the session's keeper can send.
class ChildChannel {
 public:
  virtual ~ChildChannel() = default;
  // What the program has sent so far and not been taken, oldest first, without waiting.
  virtual std::vector<std::string> take() = 0;
};

// The child runs as the leader of a new session whose controlling terminal is the pseudo
// terminal; every descriptor this process holds is closed in it.
class PtyChild {
 public:
  // Hangs the terminal up for the reader and drops this object's reference to the process tree.
  virtual ~PtyChild() = default;

  // Each gives its stream once; later calls give null.
  virtual std::unique_ptr<ByteReader> take_reader() = 0;
  virtual std::unique_ptr<ByteWriter> take_writer() = 0;
  // Null when the request asked for no channel.
  virtual std::unique_ptr<ChildChannel> take_channel() = 0;

  virtual std::shared_ptr<ProcessTree> process_tree() const = 0;

  // Blocks until the child has ended, then hangs the terminal up, so that the reader reaches the
  // end of its stream once it has read what is left, and drops this object's reference to the
  // process tree. Gives the exit code; a child ended by a signal gives 128 plus its number.
  virtual std::uint32_t wait_exit() = 0;
};

// Errors read "{call} failed: {os error}" with the system call that failed.
Result<std::unique_ptr<PtyChild>> open_pty_child(PtyOpenRequest const& request);

// `base` with `overlay` laid over it, names compared exactly, sorted by name.
std::vector<std::pair<std::string, std::string>> overlay_environment(
    std::vector<std::pair<std::string, std::string>> const& base,
    std::map<std::string, std::string> const& overlay);

// This process's environment as name and value pairs, in the order it holds them.
std::vector<std::pair<std::string, std::string>> process_environment();

}  // namespace norvel::platform
