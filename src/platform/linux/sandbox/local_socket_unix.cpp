// Local sockets as Unix domain stream sockets; the peer comes from SO_PEERCRED, and a wake pipe
// lets a waiting accept end without a client.
#include "platform/local_socket.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace norvel::platform {
namespace {

Error call_failed(std::string_view call, int err) {
  return fail_os(fmt::format("{} failed: {}", call, os_error(err).message), err);
}

Result<sockaddr_un> address_of(std::filesystem::path const& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string const text = path.string();
  // The size must stay below that of sun_path to leave room for the ending zero, which the cleared
  // structure supplies. An empty path is refused as well, because a leading zero byte would mean
  // Linux's abstract namespace and not a file.
  if (text.empty() || text.size() >= sizeof addr.sun_path)
    return fail("socket path '{}' is longer than the system allows", text);
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

class UnixStream final : public LocalStream {
 public:
  // Takes ownership of a connected socket. The kernel fixes the peer's credentials when the
  // connection is made, so one query here is enough and peer() still answers after shut_down().
  explicit UnixStream(int fd) : fd_(fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      peer_.pid = cred.pid;
      peer_.uid = cred.uid;
      peer_.gid = cred.gid;
    } else {
      peer_.pid = 0;
      // Zero would read as root, so a failed query leaves the highest id, which stands for no
      // user.
      peer_.uid = static_cast<unsigned>(-1);
      peer_.gid = static_cast<unsigned>(-1);
    }
  }
  ~UnixStream() override { ::close(fd_); }

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t const n = ::recv(fd_, buffer, size, 0);
      // Zero is passed on as a normal result: the peer has closed its sending side.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return os_error(errno);
    }
  }

  // Returns once the kernel has taken the whole text. After an error part of it may already have
  // gone out, so the call cannot simply be repeated on the same stream.
  Result<void> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE would by
      // default end the process.
      ssize_t const n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (n == 0) return os_error(EPIPE);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }

  PeerCredentials peer() const override { return peer_; }

  // Ends a read blocked in another thread but keeps the descriptor open until the destructor, so
  // its number cannot be reused under that thread.
  void shut_down() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  PeerCredentials peer_;
};

// Owns the listening socket, both ends of the wake pipe and the socket file, which goes away with
// the listener.
class UnixListener final : public LocalListener {
 public:
  UnixListener(int fd, int wake_read, int wake_write, std::filesystem::path path)
      : fd_(fd), wake_read_(wake_read), wake_write_(wake_write), path_(std::move(path)) {}
  ~UnixListener() override {
    ::close(fd_);
    ::close(wake_read_);
    ::close(wake_write_);
    ::unlink(path_.c_str());
  }

  Result<std::unique_ptr<LocalStream>> accept() override {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wake_read_, POLLIN, 0}};
      int const n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return call_failed("poll", errno);
      }
      // The wake pipe is looked at before the socket, so a wake wins over a waiting client. The
      // result is then a null stream, which callers must tell from an error.
      if (fds[1].revents != 0) return std::unique_ptr<LocalStream>{};
      if ((fds[0].revents & POLLIN) == 0) continue;
      int const client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) return std::unique_ptr<LocalStream>(std::make_unique<UnixStream>(client));
      // The client may have gone between poll and accept4; that is no fault of the listener, so it
      // waits for the next one.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return call_failed("accept", errno);
    }
  }

  // accept leaves the byte in the pipe, so a wake is lasting: it ends a waiting accept and the
  // later ones too, even if it comes before they start.
  void wake() override {
    char const one = 1;
    (void)!::write(wake_write_, &one, 1);
  }

 private:
  int fd_;
  int wake_read_;
  int wake_write_;
  std::filesystem::path path_;
};

}  // namespace

Result<std::unique_ptr<LocalListener>> listen_local(std::filesystem::path const& path) {
  auto addr = address_of(path);
  if (!addr) return addr.error();
  // A bare file name has no parent path and belongs to the current folder.
  auto const dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return call_failed("mkdir", ec.value());
    ::chmod(dir.c_str(), 0700);
  }
  // The folder keeps other users away from the socket between its creation and its chmod.
  struct stat dir_st {};
  if (::stat(dir.c_str(), &dir_st) != 0) return call_failed("stat", errno);
  // The check covers folders that were already there, whose mode is left alone: 0750 & 077 is 050,
  // so such a folder is refused, while 0700 passes.
  if (dir_st.st_uid != ::geteuid() || (dir_st.st_mode & 077) != 0)
    return fail("'{}' must belong to this user alone to hold its sockets", dir.string());
  struct stat st {};
  // A socket file left from an earlier run would make bind fail with EADDRINUSE. lstat does not
  // follow links, so a symbolic link is refused like other things that are not sockets.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("'{}' exists and is not a socket", path.string());
    ::unlink(path.c_str());
  }
  int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return call_failed("socket", errno);
  if (::bind(fd, reinterpret_cast<sockaddr const*>(&*addr), sizeof *addr) != 0) {
    int const err = errno;
    ::close(fd);
    return call_failed("bind", err);
  }
  ::chmod(path.c_str(), 0600);
  // Clients are turned away until this call, so the file already has its final mode when the first
  // one can connect.
  if (::listen(fd, 64) != 0) {
    // Kept before the cleanup calls, which may set errno themselves.
    int const err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return call_failed("listen", err);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    int const err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return call_failed("pipe2", err);
  }
  // From here the listener owns the descriptors and the file; the failure paths above had to
  // release them by hand.
  return std::unique_ptr<LocalListener>(std::make_unique<UnixListener>(fd, wake[0], wake[1], path));
}

Result<std::unique_ptr<LocalStream>> connect_local(std::filesystem::path const& path) {
  auto addr = address_of(path);
  if (!addr) return addr.error();
  int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return call_failed("socket", errno);
  if (::connect(fd, reinterpret_cast<sockaddr const*>(&*addr), sizeof *addr) != 0) {
    int const err = errno;
    ::close(fd);
    return call_failed("connect", err);
  }
  return std::unique_ptr<LocalStream>(std::make_unique<UnixStream>(fd));
}

unsigned current_user_id() { return ::geteuid(); }

// Gives no value when the process is gone or its line cannot be parsed.
std::optional<int> process_session_id(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // The command name sits in parentheses and may itself hold spaces and parentheses.
  auto const close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Searching for the last parenthesis makes "42 (a) b) S 1 40 39" continue at " S 1 40 39": state
  // S, parent 1, process group 40, session 39.
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0;
  if (!(rest >> state >> ppid >> pgrp >> session)) return std::nullopt;
  return session;
}

}  // namespace norvel::platform
