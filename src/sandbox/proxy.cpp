/*
 * Runs ping, tracert and pathping on behalf of a sandboxed shell, which asks for them over a local
 * socket. A server thread accepts connections, checks that the peer belongs to the admitted
 * session, and hands each one to a detached thread that reads a single request line, starts the
 * program and streams its output back. These threads and the owning SandboxProxy hold one Shared
 * record with the stop flag, the listener and the connections being served. Clients are refused
 * until admit_session has named the session leader.
 */
#include "sandbox/proxy.hpp"

#include "common/debug_notation.hpp"
#include "common/utf8.hpp"
#include "platform/known_folders.hpp"
#include "platform/piped_process.hpp"
#include "platform/process_info.hpp"
#include "sandbox/detail/threads.hpp"
#include "sandbox/profiles.hpp"
#include "sandbox/proxy_request.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace norvel::sandbox {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kRequestPiece = 256;
constexpr std::size_t kRequestLimit = 8192;

struct OptionsSlot {
  std::mutex mutex;
  ProxyOptions options;
};

OptionsSlot& options_slot() {
  static OptionsSlot s;
  return s;
}

fs::path default_socket_dir() {
  // An empty XDG_RUNTIME_DIR counts as unset. The fallback lies in the temporary folder, so it
  // carries the user id to keep users apart, as in norvel-sandbox-1000.
  if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return fs::path(runtime) / "norvel-sandbox";
  return platform::temp_dir() / fmt::format("norvel-sandbox-{}", platform::current_user_id());
}

// A failed write is only logged; a running diagnostic goes on until it ends, times out or is
// stopped.
void write_pipe(platform::LocalStream& stream, std::string_view bytes) {
  if (!stream.write_all(bytes)) spdlog::warn("[SANDBOX_PROXY] Write failed");
}

// Does not reject unknown words: whatever is neither ping nor tracert gets pathping, so the word
// must have been checked before.
fs::path const& program_for(ProxyPrograms const& p, std::string const& word) {
  if (word == "ping") return p.ping;
  if (word == "tracert") return p.tracert;
  return p.pathping;
}

std::string failed_line(std::string const& word, std::string const& why) {
  return fmt::format("ERROR: failed to execute '{}': {}\n", word, why);
}

// Copies the program's output to the client in pieces and closes with kProxyEnd, also after a
// failed start or a timeout. Only a stop ends without the marker, since the session is then over.
void run_diagnostic(platform::LocalStream& stream, ProxyCommand const& cmd, ProxyOptions const& options,
                    std::atomic<bool> const* stopping) {
  platform::PipedProgram program{program_for(options.programs, cmd.word), cmd.args, {{"LC_ALL", "C.UTF-8"}}};
  spdlog::debug("[SANDBOX_PROXY] Executing: {} {}", program.program.string(), fmt::join(cmd.args, " "));
  auto child = platform::spawn_piped(program);
  if (!child) {
    write_pipe(stream, failed_line(cmd.word, "spawn failed: " + child.error().message));
    write_pipe(stream, std::string("\n") + std::string(kProxyEnd));
    return;
  }
  auto const& t = options.timings;
  auto const deadline = std::chrono::steady_clock::now() + t.deadline;
  std::string piece;
  for (;;) {
    // Both the stop flag and the deadline are looked at before each wait of at most one poll
    // interval, so neither a silent program nor one that prints without pause can outrun them.
    if (stopping && stopping->load()) {
      // The session is over: nothing it started stays behind.
      (*child)->kill();
      (void)(*child)->wait_exit(t.exit_wait);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (*child)->kill();
      (void)(*child)->wait_exit(t.exit_wait);
      // The cast cuts off fractions: a deadline of 1500 ms is reported as 1s.
      auto const secs = std::chrono::duration_cast<std::chrono::seconds>(t.deadline).count();
      std::string const why = fmt::format("command timed out after {}s", secs);
      write_pipe(stream, "\r\nERROR: " + why + "\r\n");
      write_pipe(stream, failed_line(cmd.word, why));
      write_pipe(stream, std::string("\n") + std::string(kProxyEnd));
      return;
    }
    piece.clear();
    auto next = (*child)->next_output(piece, t.poll);
    // A read error is treated like the end of output, so the client still gets the marker.
    if (!next || *next == platform::PipedChild::Next::End) break;
    if (*next == platform::PipedChild::Next::Data) write_pipe(stream, piece);
  }
  (void)(*child)->wait_exit(t.exit_wait);
  write_pipe(stream, std::string("\n") + std::string(kProxyEnd));
}

// The peer must run as the same user and in the session led by `leader`. The leader is 0 until
// admit_session, which refuses every peer up to then.
bool admitted(platform::PeerCredentials const& peer, int leader) {
  if (leader <= 0 || peer.uid != platform::current_user_id()) return false;
  auto session = platform::process_session_id(peer.pid);
  return session && *session == leader;
}

}  // namespace

// Held through shared_ptr by the proxy, the server thread and each connection's thread, so a
// connection that outlasts stop() still has valid state.
struct SandboxProxy::Shared {
  std::string pipe_name;
  ProxyOptions options;
  std::atomic<bool> stop{false};
  std::atomic<int> leader{0};
  std::mutex mutex;
  std::shared_ptr<platform::LocalListener> listener;  // the current one, for the wake-up
  // The connections being served, so stopping can end them; each thread takes its own out.
  std::mutex served_mutex;
  std::condition_variable served_cv;
  std::vector<platform::LocalStream*> served;
};

namespace {

void serve_proxy_client(std::shared_ptr<SandboxProxy::Shared> const& shared, std::unique_ptr<platform::LocalStream> stream) {
  handle_proxy_client(*stream, shared->options, &shared->stop);
  // The pointer leaves the list under the lock before the stream is destroyed at the end of this
  // function, so stop() never shuts down a dead stream.
  std::lock_guard lock(shared->served_mutex);
  std::erase(shared->served, stream.get());
  shared->served_cv.notify_all();
}

// Takes a place among the connections being served, or answers that there is none.
bool take_place(SandboxProxy::Shared& shared, platform::LocalStream& stream) {
  // Count and insertion share one lock, and the server thread does both before the connection's
  // thread starts; once stop() has joined the server, the list can only shrink.
  std::lock_guard lock(shared.served_mutex);
  if (shared.served.size() >= shared.options.max_connections) return false;
  shared.served.push_back(&stream);
  return true;
}

void run_proxy_server(std::shared_ptr<SandboxProxy::Shared> shared) {
  auto const& timings = shared->options.timings;
  while (!shared->stop.load()) {
    std::shared_ptr<platform::LocalListener> listener;
    {
      std::lock_guard lock(shared->mutex);
      // The copy lets accept() block without the mutex, which stop() needs to reach the listener
      // and wake it.
      listener = shared->listener;
    }
    if (!listener) {
      auto made = platform::listen_local(shared->pipe_name);
      if (!made) {
        if (shared->stop.load()) break;
        spdlog::warn("[SANDBOX_PROXY] Listen failed: {}", made.error().message);
        std::this_thread::sleep_for(timings.listen_retry);
        continue;
      }
      std::lock_guard lock(shared->mutex);
      shared->listener = std::move(*made);
      // stop() sets the flag before it takes this mutex. If it came before the new listener was
      // stored, it had nothing to wake and the flag is seen here; if it comes later, it finds the
      // listener.
      if (shared->stop.load()) break;
      continue;
    }
    auto client = listener->accept();
    if (!client) {
      if (shared->stop.load()) break;
      spdlog::warn("[SANDBOX_PROXY] Accept failed: {}", client.error().message);
      // The pause keeps a lasting accept error from turning the loop into a busy one.
      std::this_thread::sleep_for(timings.poll);
      continue;
    }
    if (!*client) break;  // woken by stop
    auto const peer = (*client)->peer();
    if (!admitted(peer, shared->leader.load())) {
      spdlog::warn("[SANDBOX_PROXY] Refused peer: pid={}, uid={}", peer.pid, peer.uid);
      continue;
    }
    auto& stream = **client;
    if (!take_place(*shared, stream)) {
      spdlog::debug("[SANDBOX_PROXY] Refused connection: {} are served already", shared->options.max_connections);
      write_pipe(stream, kTooManyConnections);
      continue;
    }
    auto served = detail::start_detached("", [shared, stream = std::move(*client)]() mutable {
      serve_proxy_client(shared, std::move(stream));
    });
    if (!served) {
      spdlog::warn("[SANDBOX_PROXY] Cannot serve client: {}", served.error().message);
      std::lock_guard lock(shared->served_mutex);
      // The stream was moved into the closure, so its address serves only as a key for giving the
      // place back.
      std::erase(shared->served, &stream);
    }
  }
  spdlog::info("[SANDBOX_PROXY] Server loop exited for {}", shared->pipe_name);
  std::lock_guard lock(shared->mutex);
  // Connection threads may keep Shared alive for longer, so the listener is released here and not
  // left to its destructor.
  shared->listener.reset();
}

}  // namespace

ProxyOptions proxy_options() {
  std::lock_guard lock(options_slot().mutex);
  ProxyOptions o = options_slot().options;
  // The default is filled into the copy only, so the environment is consulted anew on each call. A
  // running proxy keeps the options it started with.
  if (o.socket_dir.empty()) o.socket_dir = default_socket_dir();
  return o;
}

void set_proxy_options(ProxyOptions options) {
  std::lock_guard lock(options_slot().mutex);
  options_slot().options = std::move(options);
}

SandboxProxy::SandboxProxy(std::string pipe_name, std::shared_ptr<Shared> shared, std::thread server)
    : pipe_name_(std::move(pipe_name)), shared_(std::move(shared)), server_(std::move(server)) {}

SandboxProxy::~SandboxProxy() { stop(); }

void SandboxProxy::admit_session(int leader_pid) { shared_->leader.store(leader_pid); }

void SandboxProxy::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop.
  if (shared_->stop.exchange(true)) return;
  spdlog::info("[SANDBOX_PROXY] Stopping proxy: {}", pipe_name_);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->listener) shared_->listener->wake();
  }
  // The server must be gone before the list is walked, or it could add a connection that is never
  // shut down.
  if (server_.joinable()) server_.join();
  // What is still served ends now: its socket is shut, so no write waits on a reader, and its
  // program is killed at the connection's next look at the stop flag.
  std::unique_lock lock(shared_->served_mutex);
  for (auto* stream : shared_->served) stream->shut_down();
  auto const& t = shared_->options.timings;
  // Waiting releases the lock so that the threads can take their streams out. With an exit wait of
  // 2 s and a poll of 100 ms the limit is 2 + 0.4 + 1 = 3.4 s; after that stop() returns anyway.
  if (!shared_->served_cv.wait_for(lock, t.exit_wait + 4 * t.poll + std::chrono::seconds(1),
                                   [&] { return shared_->served.empty(); }))
    spdlog::warn("[SANDBOX_PROXY] {} connections still end after the proxy stopped", shared_->served.size());
}

Result<std::unique_ptr<SandboxProxy>> start_sandbox_proxy(fs::path const& workdir) {
  static std::atomic<unsigned> counter{0};
  auto shared = std::make_shared<SandboxProxy::Shared>();
  shared->options = proxy_options();
  // The process id and the counter keep the names of several proxies for one work folder apart.
  shared->pipe_name = (shared->options.socket_dir / fmt::format("{}-Proxy-{}-{}", workdir_profile_name(workdir),
                                                                platform::current_pid(), ++counter))
                          .string();
  spdlog::info("[SANDBOX_PROXY] Starting pipe proxy: {}", shared->pipe_name);
  // A failed listen is not fatal: the server thread finds no listener and tries again after
  // listen_retry.
  if (auto made = platform::listen_local(shared->pipe_name))
    shared->listener = std::move(*made);
  else
    spdlog::warn("[SANDBOX_PROXY] Listen failed: {}", made.error().message);
  std::thread server;
  try {
    server = std::thread([shared] {
      platform::set_current_thread_name("sandbox-proxy");
      run_proxy_server(shared);
    });
  } catch (std::system_error const& e) {
    return fail("Failed to spawn proxy thread: {}", e.code().message());
  }
  std::string name = shared->pipe_name;
  return std::make_unique<SandboxProxy>(std::move(name), std::move(shared), std::move(server));
}

void handle_proxy_client(platform::LocalStream& stream, ProxyOptions const& options, std::atomic<bool> const* stopping) {
  std::string request;
  char piece[kRequestPiece];
  for (;;) {
    auto got = stream.read(piece, sizeof piece);
    if (!got || *got == 0) {
      spdlog::debug("[SANDBOX_PROXY] Read request failed: {}", "Client disconnected during read");
      return;
    }
    std::string_view chunk(piece, *got);
    if (auto nl = chunk.find('\n'); nl != std::string_view::npos) {
      // One request per connection: anything after the first newline is dropped.
      request.append(chunk.substr(0, nl));
      break;
    }
    request.append(chunk);
    // Checked after each piece without a newline: 32 full pieces make 8192 bytes and reading goes
    // on, a 33rd makes 8448 and is refused.
    if (request.size() > kRequestLimit) {
      write_pipe(stream, "ERROR: request too long\n" + std::string(kProxyEnd));
      spdlog::debug("[SANDBOX_PROXY] Read request failed: {}", "Request too long");
      return;
    }
  }
  if (!common::is_valid_utf8(request)) {
    write_pipe(stream, "ERROR: invalid UTF-8\n" + std::string(kProxyEnd));
    return;
  }
  spdlog::debug("[SANDBOX_PROXY] Request: {}", common::debug_text(request));
  auto cmd = parse_proxy_request(request);
  if (!cmd) {
    write_pipe(stream, cmd.error().message);
    return;
  }
  run_diagnostic(stream, *cmd, options, stopping);
}

}  // namespace norvel::sandbox
