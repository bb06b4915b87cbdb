// User-mode networking for confined children through slirp4netns. The helper runs outside the
// sandbox, as this user, and forwards the namespace's traffic through ordinary sockets of its
// own; connections to the host's loopback are refused by it, and no port of the namespace is
// published on the host.
#include "platform/linux/sandbox/user_network.hpp"

#include "platform/confined_pty.hpp"
#include "platform/linux/sandbox/path_override.hpp"
#include "platform/linux/spawn_plan.hpp"
#include "platform/linux/terminal/pty_spawn.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvel::platform {
namespace fs = std::filesystem;
namespace {

using pty_detail::call_failed;
using Clock = std::chrono::steady_clock;

// The helper's resolver forwarder in its default network, 10.0.2.0/24.
constexpr std::string_view kForwarder = "10.0.2.3";
// What the helper may say before its words are dropped.
constexpr off_t kMessageCap = 64 * 1024;
constexpr std::size_t kInfoCap = 4096;

PathOverride& helper_slot() {
  static PathOverride s;
  return s;
}

bool is_program(fs::path const& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Milliseconds left until `deadline`, for poll.
int left_ms(Clock::time_point deadline) {
  auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits until `fd` has something to read or is closed; false when the deadline passed first.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int const n = ::poll(&p, 1, left_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// A nameserver the namespace reaches as the host does: an IPv4 address that is neither the
// host's loopback nor inside the helper's own network, where it would name something else.
bool reachable_nameserver(std::string const& address) {
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  std::uint32_t const v = ntohl(a.s_addr);
  return v != 0 && (v >> 24) != 127 && (v & 0xffffff00u) != 0x0a000200u;
}

// The first thing the helper said that is not one of its warnings.
std::string helper_message(int fd) {
  std::string text(static_cast<std::size_t>(kMessageCap), '\0');
  ssize_t const n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  text.resize(std::min(text.size(), text.find('\0')));
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t const end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.rfind("WARNING", 0) != 0) return line;
  }
  return {};
}

// Where the helper's words go: a file that stops growing at the cap, read only on failure.
Result<UniqueFd> message_file() {
  UniqueFd fd(static_cast<int>(::syscall(SYS_memfd_create, "norvel-net-messages", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
  if (!fd) return call_failed("memfd_create", errno);
  if (::ftruncate(fd.get(), kMessageCap) != 0) return call_failed("ftruncate", errno);
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    return call_failed("fcntl(F_ADD_SEALS)", errno);
  return fd;
}

// `fd` moved to kFirstKeptFd or above, so the helper's own numbers can be given without one
// overwriting another.
Result<UniqueFd> above(UniqueFd fd) {
  UniqueFd moved(pty_detail::move_above_channel(fd.release()));
  if (!moved) return call_failed("fcntl(F_DUPFD_CLOEXEC)", errno);
  return moved;
}

}  // namespace

void override_network_helper(std::optional<fs::path> program) {
  helper_slot().set(std::move(program));
}

std::string confined_resolver_config(std::string_view host) {
  std::string out;
  bool nameserver = false, forwarder = false;
  std::size_t at = 0;
  while (at < host.size()) {
    std::size_t const end = std::min(host.find('\n', at), host.size());
    std::string_view const line = host.substr(at, end - at);
    at = end + 1;
    // As the C library reads it: the key at the start of the line.
    std::string_view rest = line;
    constexpr std::string_view kKey = "nameserver";
    if (rest.substr(0, kKey.size()) == kKey && rest.size() > kKey.size() && (rest[kKey.size()] == ' ' || rest[kKey.size()] == '\t')) {
      rest.remove_prefix(kKey.size());
      rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      std::string const address(rest.substr(0, rest.find_first_of(" \t\r")));
      if (reachable_nameserver(address)) {
        out.append(line).push_back('\n');
        nameserver = true;
      } else if (!forwarder) {
        // In the first unreachable one's place, so the host's order of preference holds.
        out.append("nameserver ").append(kForwarder).push_back('\n');
        nameserver = forwarder = true;
      }
      continue;
    }
    out.append(line).push_back('\n');
  }
  // Without any, resolvers ask the namespace's own loopback, where nobody answers.
  if (!nameserver) out.append("nameserver ").append(kForwarder).push_back('\n');
  return out;
}

namespace user_network {

fs::path helper_program() {
  return helper_slot().value_or("/usr/bin/slirp4netns");
}

Result<void> helper_available() {
  fs::path const helper = helper_program();
  if (!is_program(helper))
    return fail("slirp4netns is not installed at {} (Debian package slirp4netns); sandboxed shells need it for a "
                "network of their own",
                helper.string());
  if (::access("/dev/net/tun", R_OK | W_OK) != 0)
    return fail("/dev/net/tun cannot be opened ({}); sandboxed shells need it for a network of their own",
                os_error(errno).message);
  return ok();
}

Result<SandboxInfo> read_sandbox_info(int fd, Clock::time_point deadline) {
  std::string text;
  char buffer[512];
  while (text.find('}') == std::string::npos && text.size() < kInfoCap) {
    if (!wait_readable(fd, deadline)) return fail("it did not tell its sandbox's first process in time");
    ssize_t const n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("it ended before the sandbox was set up");
    text.append(buffer, static_cast<std::size_t>(n));
  }
  auto const record = nlohmann::json::parse(text.substr(0, text.find('}') + 1), nullptr, false);
  SandboxInfo info;
  if (record.is_object() && record.contains("child-pid") && record["child-pid"].is_number_unsigned() &&
      record.contains("net-namespace") && record["net-namespace"].is_number_unsigned()) {
    info.pid = record["child-pid"].get<pid_t>();
    info.net_namespace = record["net-namespace"].get<ino_t>();
  }
  if (info.pid <= 0 || info.net_namespace == 0) return fail("its record of the sandbox names no network namespace");
  return info;
}

void UserNetwork::stop() {
  std::lock_guard lock(mutex_);
  if (pid_ <= 0) return;
  exit_write_.reset();
  // Its own group: the helper and whatever it forked. Not yet collected, so the number is still
  // the helper's.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
}

Result<std::unique_ptr<UserNetwork>> attach(SandboxInfo const& sandbox, Clock::time_point deadline) {
  UniqueFd net(::open(fmt::format("/proc/{}/ns/net", sandbox.pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!net) return call_failed("open(/proc/PID/ns/net)", errno);
  struct stat st {};
  if (::fstat(net.get(), &st) != 0) return call_failed("fstat", errno);
  if (st.st_ino != sandbox.net_namespace)
    return fail("the sandbox was not started: its first process is gone, and its network namespace with it");
  // The namespace belongs to the sandbox's outer user namespace; its process has already moved
  // on to an inner one, where it may not make further namespaces, so that one would not do.
  UniqueFd user(::ioctl(net.get(), NS_GET_USERNS));
  if (!user) return call_failed("ioctl(NS_GET_USERNS)", errno);
  int ready_fds[2], exit_fds[2];
  if (::pipe2(ready_fds, O_CLOEXEC) != 0) return call_failed("pipe2", errno);
  UniqueFd ready_read(ready_fds[0]), ready_write(ready_fds[1]);
  if (::pipe2(exit_fds, O_CLOEXEC) != 0) return call_failed("pipe2", errno);
  UniqueFd exit_read(exit_fds[0]), exit_write(exit_fds[1]);
  auto messages = message_file();
  if (!messages) return messages.error();

  std::vector<UniqueFd> theirs;
  for (UniqueFd* fd : {&net, &user, &ready_write, &exit_read}) {
    auto moved = above(std::move(*fd));
    if (!moved) return moved.error();
    theirs.push_back(std::move(*moved));
  }
  SpawnPlan plan(SpawnPlan::Leads::group);
  plan.open(0, "/dev/null", O_RDONLY).open(1, "/dev/null", O_WRONLY).dup2(messages->get(), 2);
  for (std::size_t i = 0; i < theirs.size(); ++i) plan.dup2(theirs[i].get(), static_cast<int>(3 + i));
  plan.close_from(static_cast<int>(3 + theirs.size()));

  std::string const program = helper_program().string();
  std::vector<std::string> args{program, "--configure", "--mtu=65520", "--disable-host-loopback", "--enable-seccomp"};
  // Its own mount namespace and the capabilities dropped need the namespace's root mapped, which
  // only a caller that is root outside has.
  if (::geteuid() == 0) args.emplace_back("--enable-sandbox");
  args.insert(args.end(), {"--userns-path=/proc/self/fd/4", "--netns-type=path", "--ready-fd=5", "--exit-fd=6",
                           "/proc/self/fd/3", "tap0"});
  auto const argv = c_strings(args);
  // Nothing of this process's environment: it carries the client's secrets.
  std::string path_variable = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path_variable.data(), nullptr};
  pid_t pid = 0;
  int const rc = plan.spawn(pid, program.c_str(), argv.data(), envp);
  if (rc != 0) return call_failed("posix_spawn(slirp4netns)", rc);
  auto network = std::make_unique<UserNetwork>(pid, std::move(exit_write));
  theirs.clear();

  char word = 0;
  for (;;) {
    if (!wait_readable(ready_read.get(), deadline)) {
      std::string const said = helper_message(messages->get());
      return fail("slirp4netns failed: {}", said.empty() ? "it did not set up the network in time" : said);
    }
    ssize_t const n = ::read(ready_read.get(), &word, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && word == '1') return network;
    network->stop();  // so everything it said is there
    std::string const said = helper_message(messages->get());
    return fail("slirp4netns failed: {}", said.empty() ? "it ended before the network was set up" : said);
  }
}

}  // namespace user_network
}  // namespace norvel::platform
