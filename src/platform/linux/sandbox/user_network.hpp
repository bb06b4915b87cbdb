// A network of its own for a confined child: user-mode networking (slirp4netns) attached to the
// network namespace bubblewrap made for it. The child reaches the outside through the helper as
// any program of the user does, while the host's loopback services and the host's socket table
// stay out of its reach.
#pragma once

#include "common/result.hpp"
#include "platform/linux/unique_fd.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include <sys/types.h>

namespace norvel::platform::user_network {

// The helper program in force: the one tests put in place, else the system's.
std::filesystem::path helper_program();

// Whether the helper is there to run; the error names what is missing.
Result<void> helper_available();

// What bubblewrap tells about the sandbox it has made: its first process and the inode of its
// network namespace.
struct SandboxInfo {
  pid_t pid = 0;
  ino_t net_namespace = 0;
};

// Reads bubblewrap's information record from `fd` until `deadline`. Nothing (an error): it ended
// or fell silent before naming both.
Result<SandboxInfo> read_sandbox_info(int fd, std::chrono::steady_clock::time_point deadline);

// One running helper. Dropping it ends the helper and collects it; the helper also ends by
// itself when this process ends, however it ends.
class UserNetwork {
 public:
  UserNetwork(pid_t pid, UniqueFd exit_write) : pid_(pid), exit_write_(std::move(exit_write)) {}
  ~UserNetwork() { stop(); }
  UserNetwork(UserNetwork const&) = delete;
  UserNetwork& operator=(UserNetwork const&) = delete;

  // Ends the helper; a second call does nothing.
  void stop();

 private:
  std::mutex mutex_;
  pid_t pid_;
  UniqueFd exit_write_;
};

// Attaches a helper to the sandbox's network namespace and waits, until `deadline`, for its word
// that the namespace's interface is up. The namespace is found through the sandbox's first
// process and must be the one bubblewrap named. Errors: "slirp4netns failed: {what it said}", or
// "{call} failed: {os error}".
Result<std::unique_ptr<UserNetwork>> attach(SandboxInfo const& sandbox,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace norvel::platform::user_network
