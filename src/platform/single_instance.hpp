// One running process per user: the first claims a private local socket, later launches hand over.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvel::platform {

// What a later launch hands to the running process.
struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

struct SingleInstanceOptions {
  // Names the socket and its lock; letters, digits, ".", "-" and "_" only.
  std::string app_id;
  // The folder of both; default: single_instance_folder(app_id).
  std::optional<std::filesystem::path> folder;
  // How long a later launch tries to reach a running process that holds the lock.
  std::chrono::milliseconds connect_timeout{5000};
  // How long either side waits for the other while a message is exchanged.
  std::chrono::milliseconds io_timeout{2000};
};

// $XDG_RUNTIME_DIR when it is an absolute folder of the current user closed to everyone else;
// otherwise "<app_id>-<uid>" under the temporary folder, created with mode 0700 and checked
// the same way (owner, mode, not a link).
Result<std::filesystem::path> single_instance_folder(std::string_view app_id);

// The running process's end: accepts later launches of the same user on a thread of its own.
// Destroying it stops the thread, removes the socket and releases the lock.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  virtual std::filesystem::path socket_path() const = 0;
};

struct HandedOver {};
using InstanceClaim = std::variant<std::unique_ptr<InstanceListener>, HandedOver>;

// Becomes the running process, or hands `mine` to the one that runs and answers HandedOver once
// it has confirmed receipt. As the running process, `on_message` is called on the listener's
// thread for each later launch whose peer runs as the same user; other peers are refused. A
// socket left by a process that died is taken over.
Result<InstanceClaim> claim_single_instance(SingleInstanceOptions const& options, InstanceMessage const& mine,
                                            std::function<void(InstanceMessage)> on_message);

}  // namespace norvel::platform
