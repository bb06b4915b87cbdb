// Local stream sockets with the kernel's word on who is at the other end.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace norvel::platform {

struct PeerCredentials {
  int pid = 0;
  unsigned uid = 0;
  unsigned gid = 0;
};

class LocalStream {
 public:
  // Closes the connection.
  virtual ~LocalStream() = default;
  // Blocking; 0 at the end of the stream.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  virtual Result<void> write_all(std::string_view bytes) = 0;
  // The peer as the kernel recorded it when the connection was made.
  virtual PeerCredentials peer() const = 0;
  // Ends both directions at once: a read or write waiting in another thread returns. Safe from
  // any thread while the stream exists.
  virtual void shut_down() = 0;
};

class LocalListener {
 public:
  // Stops listening and removes the socket's file.
  virtual ~LocalListener() = default;
  // Waits for the next client. Nothing once wake() has been called, before or during the wait.
  virtual Result<std::unique_ptr<LocalStream>> accept() = 0;
  // Ends a waiting accept() and every later one; safe from any thread.
  virtual void wake() = 0;
};

// Listens at `path`, whose folder is created for this user alone when missing; the socket file
// can be opened only by this user. A socket left at the path by an earlier process is replaced;
// any other kind of file there is an error.
Result<std::unique_ptr<LocalListener>> listen_local(std::filesystem::path const& path);

Result<std::unique_ptr<LocalStream>> connect_local(std::filesystem::path const& path);

// The user id this process runs as.
unsigned current_user_id();

// The session a process belongs to, or nothing when it cannot be read (it has ended, say).
std::optional<int> process_session_id(int pid);

}  // namespace norvel::platform
