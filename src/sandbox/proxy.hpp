// The network proxy of one sandboxed process: a local socket on which the process asks for one
// of three diagnostics, which run outside the confinement and stream their output back.
#pragma once

#include "common/result.hpp"
#include "platform/local_socket.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace norvel::sandbox {

// The system programs that stand for the desktop's ping, tracert and pathping.
struct ProxyPrograms {
  std::filesystem::path ping{"/usr/bin/ping"};
  std::filesystem::path tracert{"/usr/bin/traceroute"};
  std::filesystem::path pathping{"/usr/bin/tracepath"};
};

struct ProxyTimings {
  std::chrono::milliseconds deadline{30'000};
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds exit_wait{5'000};
  std::chrono::milliseconds listen_retry{1'000};
};

struct ProxyOptions {
  // Where the sockets live; empty: $XDG_RUNTIME_DIR/norvel-sandbox, else a folder of this user's
  // own in the temporary folder.
  std::filesystem::path socket_dir;
  // Connections one proxy serves at once; each further one is answered kTooManyConnections and
  // closed, so its sandboxed process cannot make the client start programs without bound.
  std::size_t max_connections = 4;
  ProxyPrograms programs;
  ProxyTimings timings;
};
ProxyOptions proxy_options();
void set_proxy_options(ProxyOptions options);

class SandboxProxy {
 public:
  struct Shared;
  SandboxProxy(std::string pipe_name, std::shared_ptr<Shared> shared, std::thread server);
  // Stops the proxy (stop_proxy).
  ~SandboxProxy();
  SandboxProxy(SandboxProxy const&) = delete;
  SandboxProxy& operator=(SandboxProxy const&) = delete;

  // The socket's path, which the process finds in SANDBOX_PROXY_PIPE.
  std::string const& pipe_name() const { return pipe_name_; }
  // Clients are served only when they run as this user inside the session this process leads
  // (the sandboxed process); until then every client is refused.
  void admit_session(int leader_pid);
  // Ends the server loop and waits for its thread, then ends every connection still served: its
  // socket is shut and the program it started is killed; returns once they are all gone (at
  // most about the proxy's exit wait). A second call does nothing.
  void stop();

 private:
  std::string pipe_name_;
  std::shared_ptr<Shared> shared_;
  std::thread server_;
};

// Named after the work folder's profile, with this process and a counter added so launches in
// one folder never share a socket. The first listen happens before this returns; the server
// thread "sandbox-proxy" retries it while it fails. Error: "Failed to spawn proxy thread: {}".
Result<std::unique_ptr<SandboxProxy>> start_sandbox_proxy(std::filesystem::path const& workdir);

// The answer to a connection past max_connections.
inline constexpr std::string_view kTooManyConnections = "ERROR: too many connections at once\n__END__\n";

// One connection: the request, the refusal or the diagnostic's output, the end marker. A program
// that is running when `stopping` turns true is killed and its connection ended.
void handle_proxy_client(platform::LocalStream& stream, ProxyOptions const& options,
                         std::atomic<bool> const* stopping = nullptr);

}  // namespace norvel::sandbox
