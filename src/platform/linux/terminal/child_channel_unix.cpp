// The reading end of a program's channel: a datagram socket that asks the kernel for each
// sender's credentials and keeps only what the program's own process sent.
#include "platform/linux/terminal/child_channel.hpp"
#include "platform/linux/terminal/pty_spawn.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace norvel::platform::pty_detail {
namespace {

std::optional<pid_t> parent_of(pid_t pid) {
  std::array<char, 32> path{};
  std::snprintf(path.data(), path.size(), "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd const fd(::open(path.data(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::array<char, 512> line{};
  ssize_t const got = ::read(fd.get(), line.data(), line.size() - 1);
  if (got <= 0) return std::nullopt;
  std::string_view const text(line.data(), static_cast<std::size_t>(got));
  auto const close = text.rfind(')');
  if (close == std::string_view::npos || close + 4 >= text.size()) return std::nullopt;
  // ") S 123 ...": the state, then the parent.
  char* end = nullptr;
  long const ppid = std::strtol(text.data() + close + 4, &end, 10);
  if (end == text.data() + close + 4) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

// Whether `pid` is the keeper's child or one further down (a sandbox puts its own processes
// between them).
bool descends_from(pid_t pid, pid_t keeper) {
  for (int depth = 0; depth < 8 && pid > 1; ++depth) {
    auto const parent = parent_of(pid);
    if (!parent) return false;
    if (*parent == keeper) return true;
    pid = *parent;
  }
  return false;
}

// What the reader keeps of the program's datagrams until they are taken; the program sends one
// per prompt.
constexpr std::size_t kKeptDatagrams = 64;

// The handle given out: the channel is shared with the terminal's reader, which drains it.
class ChannelHandle final : public ChildChannel {
 public:
  explicit ChannelHandle(std::shared_ptr<SocketChannel> channel) : channel_(std::move(channel)) {}
  std::vector<std::string> take() override { return channel_->take(); }

 private:
  std::shared_ptr<SocketChannel> channel_;
};

}  // namespace

SocketChannel::SocketChannel(UniqueFd fd, pid_t keeper) : fd_(std::move(fd)), keeper_(keeper) {}

void SocketChannel::pump() {
  std::lock_guard lock(mutex_);
  pump_locked();
}

std::vector<std::string> SocketChannel::take() {
  std::lock_guard lock(mutex_);
  pump_locked();
  std::vector<std::string> out(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
  kept_.clear();
  return out;
}

void SocketChannel::pump_locked() {
  for (;;) {
    std::array<char, kMaxChannelDatagram> data{};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(4 * sizeof(int))> control{};
    iovec iov{data.data(), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t const n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    std::optional<ucred> sender;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        sender = cred;
      } else if (c->cmsg_type == SCM_RIGHTS) {
        // Descriptors pushed at us by whoever holds a copy of the other end are not kept.
        std::size_t const count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int passed;
          std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
          ::close(passed);
        }
      }
    }
    if (!sender || (msg.msg_flags & MSG_TRUNC) != 0) continue;
    std::string_view const text(data.data(), static_cast<std::size_t>(n));
    if (program_ < 0) {
      if (text == kChannelHello && descends_from(sender->pid, keeper_)) program_ = sender->pid;
      continue;
    }
    if (sender->pid != program_) continue;
    // The oldest report is the one the terminal's stream shows next, so it is never the one let go.
    if (kept_.size() < kKeptDatagrams) kept_.emplace_back(text);
  }
}

std::unique_ptr<ChildChannel> share_child_channel(std::shared_ptr<SocketChannel> channel) {
  return std::make_unique<ChannelHandle>(std::move(channel));
}

}  // namespace norvel::platform::pty_detail
