// Linux side of single_instance.hpp: a lock file held with flock and a Unix stream socket whose
// peers are checked with SO_PEERCRED.
#include "platform/single_instance.hpp"

#include "platform/known_folders.hpp"
#include "platform/linux/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>
#include <utility>

namespace norvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_message = 1024 * 1024;
// Launches heard at once.
constexpr std::size_t max_peers = 16;

bool valid_app_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return id != "." && id != "..";
}

// A folder only this user can enter: ours, a real folder (not a link), no rights for others.
Result<void> check_private_folder(fs::path const& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return fail("`{}` is not a folder", dir.string());
  if (st.st_uid != ::geteuid()) return fail("`{}` belongs to another user", dir.string());
  if ((st.st_mode & 077) != 0) return fail("`{}` is open to other users", dir.string());
  return ok();
}

bool wait_fd(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

Result<void> write_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  while (!bytes.empty()) {
    if (!wait_fd(fd, POLLOUT, timeout)) return fail("the peer did not take the message in time");
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<std::string> read_exact(int fd, std::size_t size, std::chrono::milliseconds timeout) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    if (!wait_fd(fd, POLLIN, timeout)) return fail("the peer did not send in time");
    auto n = ::recv(fd, out.data() + got, size - got, 0);
    if (n == 0) return fail("the peer closed the connection");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return os_error(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// cwd, then each argument, each followed by a NUL; arguments cannot hold one themselves.
std::string encode(InstanceMessage const& m) {
  std::string body = m.cwd;
  body.push_back('\0');
  for (auto const& a : m.args) {
    body += a;
    body.push_back('\0');
  }
  auto size = static_cast<std::uint32_t>(body.size());
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return frame + body;
}

Result<InstanceMessage> decode(std::string_view body) {
  if (body.empty() || body.back() != '\0') return fail("malformed message");
  InstanceMessage m;
  bool first = true;
  while (!body.empty()) {
    auto end = body.find('\0');
    std::string field(body.substr(0, end));
    body.remove_prefix(end + 1);
    if (first) m.cwd = std::move(field);
    else m.args.push_back(std::move(field));
    first = false;
  }
  return m;
}

Result<std::uint32_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return os_error(errno);
  return static_cast<std::uint32_t>(cred.uid);
}

Result<sockaddr_un> socket_address(fs::path const& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto const& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return fail("the socket path `{}` is too long", text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

class UnixListener final : public InstanceListener {
 public:
  UnixListener(UniqueFd lock, UniqueFd listen, UniqueFd wake_read, UniqueFd wake_write, fs::path path,
               std::chrono::milliseconds io_timeout, std::function<void(InstanceMessage)> on_message)
      : lock_(std::move(lock)),
        listen_(std::move(listen)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        path_(std::move(path)),
        io_timeout_(io_timeout),
        on_message_(std::move(on_message)) {
    thread_ = std::thread([this] { serve(); });
  }

  ~UnixListener() override {
    char byte = 1;
    (void)!::write(wake_write_.get(), &byte, 1);
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
  }

  fs::path socket_path() const override { return path_; }

 private:
  // One launch being heard: its frame read as it arrives, then the one-byte receipt.
  struct Peer {
    UniqueFd fd;
    std::chrono::steady_clock::time_point deadline;
    std::string frame;
    std::size_t wanted = 4;  // the header, then the header and the body
    std::optional<InstanceMessage> message;
  };

  // Every launch is served at once, each within its own time: one that writes slowly, or not at
  // all, holds up nobody else. At most max_peers are heard together; a launch beyond them takes
  // the place of the one heard longest.
  void serve() {
    std::vector<Peer> peers;
    for (;;) {
      auto const now = std::chrono::steady_clock::now();
      std::erase_if(peers, [&](Peer const& p) { return p.deadline <= now; });
      std::vector<pollfd> fds = {{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      int timeout = -1;
      for (auto const& p : peers) {
        fds.push_back({p.fd.get(), static_cast<short>(p.message ? POLLOUT : POLLIN), 0});
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
      }
      int rc = ::poll(fds.data(), fds.size(), timeout);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (fds[1].revents & POLLIN)) return;
      // Peers first, while their indexes still match the descriptors polled.
      std::vector<bool> done(peers.size(), false);
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (fds[i + 2].revents != 0) done[i] = !progress(peers[i]);
      }
      std::size_t i = 0;
      std::erase_if(peers, [&](Peer const&) { return done[i++]; });
      if (fds[0].revents & POLLIN) accept_all(peers);
    }
  }

  void accept_all(std::vector<Peer>& peers) {
    for (;;) {
      UniqueFd peer(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer) return;
      auto uid = peer_uid(peer.get());
      if (!uid || *uid != ::geteuid()) {
        spdlog::warn("[SingleInstance] refused a connection from another user");
        continue;
      }
      if (peers.size() >= max_peers) peers.erase(peers.begin());
      Peer p;
      p.fd = std::move(peer);
      // The header, the body and the receipt, each given the time a blocking exchange had.
      p.deadline = std::chrono::steady_clock::now() + 3 * io_timeout_;
      peers.push_back(std::move(p));
    }
  }

  // Reads what has arrived or sends the receipt; false once the peer is done with.
  bool progress(Peer& p) {
    if (p.message) {
      (void)::send(p.fd.get(), "1", 1, MSG_NOSIGNAL);
      // Delivered whether or not the receipt got through, as its sender may have gone already.
      on_message_(std::move(*p.message));
      return false;
    }
    char buffer[4096];
    auto const n = ::recv(p.fd.get(), buffer, std::min(sizeof buffer, p.wanted - p.frame.size()), 0);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    p.frame.append(buffer, static_cast<std::size_t>(n));
    if (p.frame.size() < p.wanted) return true;
    if (p.wanted == 4) {
      std::uint32_t size = 0;
      for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(static_cast<unsigned char>(p.frame[i])) << (8 * i);
      if (size > max_message) {
        spdlog::warn("[SingleInstance] refused a hand-off of {} bytes", size);
        return false;
      }
      if (size == 0) return false;
      p.wanted = 4 + size;
      return true;
    }
    auto message = decode(std::string_view(p.frame).substr(4));
    if (!message) return false;
    p.message = std::move(*message);
    return true;
  }

  UniqueFd lock_;
  UniqueFd listen_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  fs::path path_;
  std::chrono::milliseconds io_timeout_;
  std::function<void(InstanceMessage)> on_message_;
  std::thread thread_;
};

// Answers true when the message was handed to a running process that confirmed it.
Result<bool> hand_over(fs::path const& path, InstanceMessage const& mine, std::chrono::milliseconds io_timeout) {
  auto addr = socket_address(path);
  if (!addr) return addr.error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_error(errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr const*>(&*addr), sizeof *addr) != 0) return false;
  // The socket lives in a private folder, but the peer is checked anyway before it gets our
  // command line.
  auto uid = peer_uid(fd.get());
  if (!uid) return uid.error();
  if (*uid != ::geteuid()) return fail("the process behind `{}` runs as another user", path.string());
  if (auto sent = write_all(fd.get(), encode(mine), io_timeout); !sent) return sent.error();
  auto ack = read_exact(fd.get(), 1, io_timeout);
  if (!ack) return ack.error();
  return true;
}

Result<std::unique_ptr<InstanceListener>> listen_as_primary(UniqueFd lock, fs::path const& path,
                                                            SingleInstanceOptions const& options,
                                                            std::function<void(InstanceMessage)> on_message) {
  auto addr = socket_address(path);
  if (!addr) return addr.error();
  // Holding the lock proves no live process serves this socket: a file left there is stale.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  UniqueFd listen(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen) return os_error(errno);
  auto old_mask = ::umask(077);
  int bound = ::bind(listen.get(), reinterpret_cast<sockaddr const*>(&*addr), sizeof *addr);
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return os_error(bind_errno);
  if (::listen(listen.get(), 16) != 0) return os_error(errno);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return os_error(errno);
  return std::unique_ptr<InstanceListener>(new UnixListener(std::move(lock), std::move(listen), UniqueFd(wake[0]),
                                                            UniqueFd(wake[1]), path, options.io_timeout,
                                                            std::move(on_message)));
}

}  // namespace

Result<fs::path> single_instance_folder(std::string_view app_id) {
  if (!valid_app_id(app_id)) return fail("invalid application id `{}`", app_id);
  if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    fs::path dir(runtime);
    if (check_private_folder(dir)) return dir;
  }
  auto dir = temp_dir() / fmt::format("{}-{}", app_id, ::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  if (auto checked = check_private_folder(dir); !checked) return checked.error();
  return dir;
}

Result<InstanceClaim> claim_single_instance(SingleInstanceOptions const& options, InstanceMessage const& mine,
                                            std::function<void(InstanceMessage)> on_message) {
  if (!valid_app_id(options.app_id)) return fail("invalid application id `{}`", options.app_id);
  fs::path dir;
  if (options.folder) {
    dir = *options.folder;
  } else {
    auto found = single_instance_folder(options.app_id);
    if (!found) return found.error();
    dir = *found;
  }
  auto lock_path = dir / (options.app_id + ".lock");
  auto socket_path = dir / (options.app_id + ".sock");

  auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  for (;;) {
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return os_error(errno);
    // The kernel drops the lock when its holder dies, however it dies.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto listener = listen_as_primary(std::move(lock), socket_path, options, std::move(on_message));
      if (!listener) return listener.error();
      return InstanceClaim(std::move(*listener));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return os_error(errno);
    lock.reset();
    // Another process holds the lock; it may still be setting up its socket.
    auto handed = hand_over(socket_path, mine, options.io_timeout);
    if (!handed) return handed.error();
    if (*handed) return InstanceClaim(HandedOver{});
    if (std::chrono::steady_clock::now() > deadline) {
      return fail("another instance holds `{}` but does not answer", lock_path.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace norvel::platform
