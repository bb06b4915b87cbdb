// A confined shell on a network of its own: the host's sockets, its loopback services and its
// socket table are out of reach, while the outside, the resolver and the proxy's diagnostics
// still serve it; without the user-mode network nothing starts.
#include "confined_shell.hpp"

#include <gmock/gmock.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace norvel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A TCP listener that answers each connection with `greeting`, on a thread of its own, until the
// end of the scope.
class GreetingServer {
 public:
  GreetingServer(in_addr address, std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) <= 0 || p[1].revents != 0) return;
        int const client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++accepted_;
        (void)!::write(client, greeting_.data(), greeting_.size());
        ::close(client);
      }
    });
  }
  ~GreetingServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {fd_, stop_[0], stop_[1]}) ::close(fd);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::string greeting_;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// An IPv4 address of this machine other than its loopback, where the sandbox's network meets the
// host as the outside would; none on a machine without a network.
std::optional<in_addr> outside_address() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<in_addr> found;
  for (ifaddrs* i = all; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
  }
  ::freeifaddrs(all);
  return found;
}

std::string text_of(in_addr a) {
  char buffer[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buffer, sizeof buffer);
  return buffer;
}

// This process's children that run `name`, by their command name.
int children_named(std::string const& name) {
  int count = 0;
  for (auto const& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto const open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == name) ++count;
  }
  return count;
}

// Everything of the host the shell could reach before it had a network of its own, each tried
// from inside, with the controls that must keep working beside them.
TEST_F(ConfinedShellTest, TheShellHasANetworkOfItsOwn) {
  fs::path const work = make_tree("work", 0, 0);
  ASSERT_NO_FATAL_FAILURE(grant_work_folder(work));
  VisibleFolder var_tmp;
  PathSocket host_socket(var_tmp.path() / "host.sock");
  std::string const abstract_name = "norvel-net-" + std::to_string(std::random_device{}());
  int const abstract_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(abstract_name.begin(), abstract_name.end(), addr.sun_path + 1);
  ASSERT_EQ(::bind(abstract_fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size())),
            0);
  ASSERT_EQ(::listen(abstract_fd, 1), 0);
  GreetingServer loopback({htonl(INADDR_LOOPBACK)}, "loopback-service");
  auto const outside = outside_address();
  std::optional<GreetingServer> far;
  if (outside) far.emplace(*outside, "outside-peer");
  // The host's own resolver settings, as a desktop with a local caching resolver has them.
  fs::path const host_resolver = root() / "resolv.conf";
  write_text(host_resolver, "search corp.example\nnameserver 127.0.0.53\nnameserver ::1\noptions edns0\n");
  platform::override_host_resolver_config(host_resolver);

  write_text(work / "net.py",
             "import os, socket, sys\n"
             "def tcp(name, host, port):\n"
             "    s = socket.socket()\n"
             "    s.settimeout(10)\n"
             "    try:\n"
             "        s.connect((host, port))\n"
             "        print(name + '=' + s.recv(100).decode())\n"
             "    except OSError as e:\n"
             "        print(name + '=failed', e.errno)\n"
             "def unix(name, path):\n"
             "    s = socket.socket(socket.AF_UNIX)\n"
             "    try:\n"
             "        s.connect(path)\n"
             "        print(name + '=reached')\n"
             "    except OSError as e:\n"
             "        print(name + '=failed', e.errno)\n"
             "table = open('/proc/net/unix').read().splitlines()[1:]\n"
             "print('UNIX-TABLE=%d' % len(table))\n"
             "unix('ABSTRACT', '\\0' + sys.argv[1])\n"
             "unix('VAR-TMP', sys.argv[2])\n"
             "tcp('LOOPBACK', '127.0.0.1', int(sys.argv[3]))\n"
             "tcp('GATEWAY', '10.0.2.2', int(sys.argv[3]))\n"
             "if len(sys.argv) > 5:\n"
             "    tcp('OUTSIDE', sys.argv[4], int(sys.argv[5]))\n"
             "s = socket.socket(socket.AF_UNIX)\n"
             "s.connect(os.environ['SANDBOX_PROXY_PIPE'])\n"
             "s.sendall(b'ping 127.0.0.1 -n 1\\n')\n"
             "reply = b''\n"
             "while True:\n"
             "    piece = s.recv(4096)\n"
             "    if not piece: break\n"
             "    reply += piece\n"
             "print('PROXY=' + ('ok' if b' 0% packet loss' in reply and reply.endswith(b'__END__\\n') else repr(reply)))\n");
  std::string line = "/usr/bin/python3 net.py " + abstract_name + " " + (var_tmp.path() / "host.sock").string() +
                     " " + std::to_string(loopback.port());
  if (outside) line += " " + text_of(*outside) + " " + std::to_string(far->port());
  std::string const out = run_shell({work, std::nullopt, std::nullopt, {}, 200, 24},
                                    {line, "cat /etc/resolv.conf | tr '\\n' '|'; echo \"<RESOLVER\"",
                                     "T=$(mktemp) && echo \"TMP=ok\""});
  platform::override_host_resolver_config(std::nullopt);
  ::close(abstract_fd);

  // Only what the shell's own programs made; the host's table (this process's sockets among them)
  // is not there.
  EXPECT_THAT(out, HasSubstr("UNIX-TABLE=0")) << out;
  EXPECT_THAT(out, Not(HasSubstr(abstract_name + "\n")));
  for (char const* marker : {"ABSTRACT=failed", "VAR-TMP=failed", "LOOPBACK=failed",
                             "GATEWAY=failed", "PROXY=ok", "TMP=ok"})
    EXPECT_THAT(out, HasSubstr(marker)) << out;
  EXPECT_EQ(loopback.accepted(), 0);
  EXPECT_THAT(out, HasSubstr("search corp.example|nameserver 10.0.2.3|options edns0|<RESOLVER")) << out;
  if (outside) {
    EXPECT_THAT(out, HasSubstr("OUTSIDE=outside-peer")) << out;
  } else {
    std::cout << "this machine has no address beside its loopback; the way out was not tried\n";
  }
  // The network's helper went with the shell.
  EXPECT_EQ(children_named("slirp4netns"), 0);
}

// Without the user-mode network, or with one whose helper fails, nothing starts, and the
// error names what is missing.
TEST_F(ConfinedShellTest, WithoutItsNetworkNothingStarts) {
  fs::path const work = make_tree("work", 0, 0);
  fs::path const failing = root() / "slirp4netns";
  write_text(failing,
             "#!/bin/sh\necho 'WARNING: Support for seccomp is experimental' >&2\n"
             "echo 'open(\"/dev/net/tun\"): Permission denied' >&2\nexit 1\n");
  fs::permissions(failing, fs::perms::owner_all);
  struct Case {
    fs::path helper;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"/nonexistent/slirp4netns",
       "AppContainer sandbox failed: 进程创建失败: slirp4netns is not installed at /nonexistent/slirp4netns (Debian "
       "package slirp4netns); sandboxed shells need it for a network of their own; nothing is started with less "
       "confinement"},
      {failing,
       "AppContainer sandbox failed: 进程创建失败: slirp4netns failed: open(\"/dev/net/tun\"): Permission denied"},
  };
  for (auto const& c : cases) {
    platform::override_network_helper(c.helper);
    auto session = sandbox::spawn_in_appcontainer({work, std::nullopt, std::nullopt, {}, 80, 24}, "true");
    platform::override_network_helper(std::nullopt);
    ASSERT_FALSE(session) << c.helper;
    EXPECT_EQ(session.error().message, c.message);
  }
  EXPECT_EQ(children_named("slirp4netns"), 0);
}

}  // namespace
}  // namespace norvel::test
