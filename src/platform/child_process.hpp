// Child processes with their three standard streams on pipes, read and written asynchronously.
#pragma once

#include "common/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvel::platform {

// The read end of a pipe from a child. Operations run on the executor the pipe was made for;
// one reader at a time.
class AsyncPipeReader {
 public:
  virtual ~AsyncPipeReader() = default;
  // Some bytes, or 0 at the end of the stream.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer) = 0;
  // Asks for a pipe that holds `bytes` (up to what the system allows an unprivileged process),
  // so that a child writing large messages can write one without waiting for each piece to be
  // read. Best effort: the pipe stays as it was when the system refuses.
  virtual void hold_at_once(std::size_t /*bytes*/) {}
};

// The write end of a pipe to a child; one writer at a time. Dropping it closes the pipe, which
// the child sees as the end of its input.
class AsyncPipeWriter {
 public:
  virtual ~AsyncPipeWriter() = default;
  // All the bytes, or the system's error. A child that has closed its end gives an error
  // (broken pipe), never a signal to this process.
  virtual boost::asio::awaitable<Result<void>> write_all(std::string_view bytes) = 0;
  // As many of the bytes as the pipe takes at once, possibly none, without waiting; errors as
  // write_all. A caller that bounds its writes in time needs a timer only for what is left.
  virtual Result<std::size_t> write_now(std::string_view bytes) = 0;
  // Pipes keep no buffer of ours; this only reports a pipe that is already unusable.
  virtual Result<void> flush() = 0;
  // As AsyncPipeReader::hold_at_once, for large messages to the child.
  virtual void hold_at_once(std::size_t /*bytes*/) {}
};

struct ChildSpawnRequest {
  // An absolute or relative path, or a bare name searched on PATH.
  std::string program;
  std::vector<std::string> args;  // after the program's own name
  // Laid over this process's environment, which the child otherwise inherits whole.
  std::vector<std::pair<std::string, std::string>> env_additions;
  std::filesystem::path cwd;  // must exist
  // The child is killed when the thread that spawned it ends, the whole process included, however
  // it ends (SIGKILL too): a long-lived server must not outlive the program that talks to it. Spawn
  // such children from threads that live as long as the program means them to run.
  bool end_with_parent = false;
  // The child and every process it starts form one process tree (platform/process_tree.hpp),
  // ended whole by terminate() and the destructor, and when this program ends however it ends:
  // also a grandchild that double-forked, left the session or outlived its parent.
  bool contain_tree = false;
  // With contain_tree: processes the tree may hold at once (platform/process_tree.hpp tells how
  // the limit is held on this system); none: no limit of its own.
  std::optional<std::uint32_t> max_processes = std::nullopt;
};

// The child leads a process group of its own and holds no descriptor of this process beyond its
// three standard streams.
class ChildProcess {
 public:
  // Kills the child's process group (when it has not been collected yet, the child too) and
  // collects the child, so no server outlives the handle that owns it.
  virtual ~ChildProcess() = default;

  virtual std::uint32_t pid() const = 0;

  // Each stream is handed over once; later calls give null.
  virtual std::unique_ptr<AsyncPipeWriter> take_stdin() = 0;
  virtual std::unique_ptr<AsyncPipeReader> take_stdout() = 0;
  virtual std::unique_ptr<AsyncPipeReader> take_stderr() = 0;

  // Whether the child has ended, without waiting; an error when the system cannot say. An ended
  // child is collected only by terminate() (or the destructor), so its number stays its own.
  virtual Result<bool> has_exited() = 0;

  // Kills the child's process group (its whole tree when it was started contained) and waits for
  // the child to end, and a contained tree to be empty. A child that has ended already counts as
  // terminated.
  virtual Result<void> terminate() = 0;
};

// The error is the system's text, for example "No such file or directory (os error 2)" for a
// program or working folder that does not exist.
Result<std::unique_ptr<ChildProcess>> spawn_child_process(ChildSpawnRequest const& request,
                                                          boost::asio::any_io_executor executor);

}  // namespace norvel::platform
