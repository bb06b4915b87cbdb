#include "mcp/process.hpp"

#include "common/fs_utils.hpp"
#include "common/utf8.hpp"
#include "mcp/detail/line_reader.hpp"
#include "mcp/launch.hpp"
#include "mcp/services.hpp"
#include "mcp/store.hpp"
#include "platform/append_file.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <system_error>

namespace norvel::mcp {
namespace fs = std::filesystem;

void StderrTail::push(std::string line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() >= max_lines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::optional<std::string> StderrTail::joined() const {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return std::nullopt;
  std::string out;
  for (auto const& l : lines_) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::optional<std::string> read_stderr_tail(StderrTail const& tail) { return tail.joined(); }

namespace {

// stderr.log, moved to stderr.log.1 before it grows past its cap, so a talkative server keeps at
// most two caps of its latest error output on disk. A file that cannot be opened or moved is left
// as it is and nothing more is written to it.
class StderrLog {
 public:
  StderrLog(fs::path path, std::uint64_t cap) : path_(std::move(path)), cap_(cap) {
    (void)common::create_private_dirs(path_.parent_path());
    std::error_code ec;
    auto const size = fs::file_size(path_, ec);
    size_ = ec ? 0 : size;
    if (size_ >= cap_) {
      rotate();
    } else if (auto opened = platform::AppendFile::open(path_)) {
      file_.emplace(std::move(*opened));
    }
  }

  void append(std::string const& line) {
    if (size_ + line.size() + 1 > cap_ && size_ > 0) rotate();
    if (!file_) return;
    if (file_->write(line + "\n")) size_ += line.size() + 1;
  }

 private:
  void rotate() {
    file_.reset();
    size_ = 0;
    std::error_code ec;
    fs::rename(path_, fs::path(path_.string() + ".1"), ec);
    if (ec && fs::exists(path_)) return;  // cannot be moved: writing stops rather than grow it
    if (auto opened = platform::AppendFile::open(path_)) file_.emplace(std::move(*opened));
  }

  fs::path path_;
  std::uint64_t cap_;
  std::uint64_t size_ = 0;
  std::optional<platform::AppendFile> file_;
};

}  // namespace

boost::asio::awaitable<void> collect_stderr(std::unique_ptr<platform::AsyncPipeReader> stream, std::string name,
                                            std::shared_ptr<StderrTail> tail, std::optional<fs::path> log_path,
                                            StderrLimits limits) {
  std::optional<StderrLog> file;
  if (log_path) file.emplace(*log_path, limits.max_log_bytes);
  auto& clock = *mcp_services().clock;
  std::optional<runtime::Clock::SteadyTime> last_cut_log;
  std::uint64_t cut_unlogged = 0;
  detail::LineReader lines(*stream, 8192, limits.max_line);
  while (true) {
    auto line = co_await lines.next_line();
    if (!line || !*line) break;
    if (lines.last_cut()) {
      // One log line for a cut line, and not more than one every few seconds for a server that
      // writes nothing else.
      auto const now = clock.steady_now();
      if (!last_cut_log || now - *last_cut_log >= std::chrono::seconds(10)) {
        spdlog::warn("[MCP] '{}' wrote a stderr line longer than {} bytes; the rest of it is dropped ({} such lines)",
                     name, limits.max_line, cut_unlogged + 1);
        last_cut_log = now;
        cut_unlogged = 0;
      } else {
        ++cut_unlogged;
      }
    }
    // Reading goes on past a line that is not UTF-8: a closed pipe would kill a server at its
    // next write to its error output.
    if (!common::is_valid_utf8(**line)) **line = common::lossy_utf8(**line);
    spdlog::debug("[MCP:{}:stderr] {}", name, **line);
    if (file) file->append(**line);
    tail->push(std::move(**line));
  }
}

void write_runtime_status(std::optional<fs::path> const& server_dir, std::string phase, bool ok,
                          std::optional<std::uint32_t> pid, std::vector<std::string> tools,
                          std::optional<std::string> error, std::optional<std::string> stderr_tail) {
  if (!server_dir) return;
  common::McpRuntimeStatus status;
  status.phase = std::move(phase);
  status.ok = ok;
  status.pid = pid;
  status.tools_count = tools.size();
  status.tools = std::move(tools);
  status.error = std::move(error);
  status.stderr_tail = std::move(stderr_tail);
  auto const since_epoch = mcp_services().clock->system_now().time_since_epoch();
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  status.updated_at = ms < 0 ? 0 : static_cast<std::int64_t>(ms);
  if (auto written = write_status_json(*server_dir, status); !written)
    spdlog::warn("[MCP] failed to write status.json: {}", written.error().message);
}

namespace {

Result<void> fail_start(McpServer& server, std::string text) {
  server.state = McpServerState::Error;
  server.running_since.reset();
  server.last_error = text;
  return fail(std::move(text));
}

// A start gate and its guard. The guard keeps the gate alive: the entry that owns it may be
// removed while a start waits at it or runs.
struct HeldGate {
  std::shared_ptr<runtime::AsyncMutex> mutex;
  runtime::AsyncMutex::Guard guard;  // after the mutex, so it is unlocked before the mutex can go
};

// Waits, without the manager's lock, until no other start of the entry is under way, so a second
// start sees the first one's outcome. Gives the entry under the lock with its gate held, or the
// start's early outcome: not found, or already running.
struct GateOutcome {
  McpServer* server = nullptr;
  HeldGate gate;
  std::optional<Result<void>> early;
};

boost::asio::awaitable<GateOutcome> enter_start_gate(LockedManager& manager, std::string const& name) {
  HeldGate held;
  while (true) {
    auto it = manager->servers.find(name);
    if (it == manager->servers.end()) co_return GateOutcome{nullptr, {}, fail("MCP '{}' not found", name)};
    if (!held.guard.owns_lock() || held.mutex != it->second.start_gate) {
      held.guard.unlock();
      held.mutex = it->second.start_gate;
      if (auto now = held.mutex->try_lock()) {
        held.guard = std::move(*now);
      } else {
        manager.unlock();
        held.guard = co_await held.mutex->lock();
        co_await manager.relock();
        continue;  // the entry may have changed meanwhile
      }
    }
    if (it->second.state == McpServerState::Running) co_return GateOutcome{nullptr, {}, ok()};
    co_return GateOutcome{&it->second, std::move(held), {}};
  }
}

struct Handshake {
  std::vector<common::McpToolDefinition> tools;
  std::string phase;  // of a failure
  std::optional<std::string> error;
};

// Each step gets a whole limit of its own, so a start waits at most two.
boost::asio::awaitable<Handshake> handshake(McpClient& client, std::string const& name) {
  auto initialized = co_await client.initialize();
  if (!initialized) {
    spdlog::warn("[MCP] '{}' initialize failed: {}", name, initialized.error().message);
    co_return Handshake{{}, "handshaking", "initialize failed: " + initialized.error().message};
  }
  spdlog::info("[MCP] '{}' initialized", name);
  (void)co_await client.notify("notifications/initialized", std::nullopt);
  auto tools = co_await client.list_tools();
  if (!tools) {
    spdlog::warn("[MCP] '{}' failed to build tool index: {}", name, tools.error().message);
    co_return Handshake{{}, "running", "list_tools failed: " + tools.error().message};
  }
  co_return Handshake{std::move(*tools), {}, std::nullopt};
}

// Ends a start's process tree; the caller reports the failure afterwards.
void end_process(platform::ChildProcess& child, std::string const& name) {
  if (auto ended = child.terminate(); !ended)
    spdlog::warn("[MCP] '{}' process not ended: {}", name, ended.error().message);
}

}  // namespace

boost::asio::awaitable<Result<void>> start_mcp(LockedManager& manager, std::string name, StartKind kind) {
  co_await manager.relock();
  auto gated = co_await enter_start_gate(manager, name);
  if (gated.early) co_return std::move(*gated.early);
  McpServer* server = gated.server;

  auto const dir = mcp_server_dir(server->config.name);
  if (dir) {
    // A server added from pasted JSON has no folder yet; it becomes its working folder.
    (void)common::create_private_dirs(*dir);
  }
  auto* rt = runtime::Runtime::current();
  if (rt == nullptr) {
    auto text = std::string("not implemented: a server starts only on the asynchronous runtime");
    write_runtime_status(dir, "spawning", false, std::nullopt, {}, text, std::nullopt);
    co_return fail_start(*server, std::move(text));
  }
  // The spawn (a keeper forked, a program looked up and started) runs without the manager's lock,
  // so that starts of other servers, stops and queries go on meanwhile; the entry's start gate
  // keeps other starts of this one out, and the run count tells whether it was stopped or
  // replaced meanwhile. It stays on this runtime thread: the keeper ends with the thread that
  // forked it (its parent-death signal), and the blocking pool's threads end when idle.
  server->starting = true;
  std::uint64_t const run = server->run = ++manager->last_run;
  auto const config = server->config;
  manager.unlock();
  auto spawned = spawn_mcp_process(config, rt->executor());
  co_await manager.relock();
  if (auto again = manager->servers.find(name); again == manager->servers.end() || again->second.run != run) {
    if (spawned) {
      std::shared_ptr<platform::ChildProcess> orphan = std::move(*spawned);
      release_child(orphan, name);
    }
    co_return fail("MCP '{}' was stopped before its start finished", name);
  } else {
    server = &again->second;
  }
  if (!spawned) {
    server->starting = false;
    write_runtime_status(dir, "spawning", false, std::nullopt, {}, spawned.error().message, std::nullopt);
    co_return fail_start(*server, spawned.error().message);
  }
  std::shared_ptr<platform::ChildProcess> child = std::move(*spawned);
  std::uint32_t const pid = child->pid();

  auto const services = mcp_services();
  ClientHandle client;
  auto input = child->take_stdin();
  auto output = child->take_stdout();
  if (input && output) {
    ClientOptions options{services.clock, services.timings.request_limit, {}, services.timings.stdout_line_cap};
    // A server that stopped reading may hold half a line; it is ended, so the supervision sees a
    // process that ended and restarts it afresh.
    options.on_unusable = [weak = std::weak_ptr<platform::ChildProcess>(child), name] {
      spdlog::warn("[MCP] '{}' stopped reading its input; ending the process", name);
      if (auto owned = weak.lock()) (void)owned->terminate();
    };
    client = mcp_client_spawn(*rt, std::move(input), std::move(output), name, std::move(options));
  }
  auto tail = std::make_shared<StderrTail>();
  if (auto err = child->take_stderr())
    runtime::spawn(*rt, "mcp-stderr-" + name,
                   collect_stderr(std::move(err), name, tail, stderr_log_path(dir),
                                  StderrLimits{services.timings.stderr_line_cap, services.timings.stderr_log_cap}));

  // A process left in the entry by an earlier start ends with its handle here. The new client is
  // handed out only once the handshake has succeeded: a listing or a call that found it earlier
  // would wait on the handshake, up to its whole limit, for a server that may never answer.
  release_child(server->child, name);
  server->child = child;
  server->client.reset();
  server->last_error.reset();
  server->restart_due = false;
  spdlog::info("[MCP] '{}' process started", name);

  if (!client) {
    release_child(server->child, name);
    child.reset();
    server->starting = false;
    std::string text = "no stdin/stdout pipe available";
    write_runtime_status(dir, "spawning", false, pid, {}, text, std::nullopt);
    co_return fail_start(*server, std::move(text));
  }

  // The new client is free; holding its lock keeps every other user out until the handshake is
  // over, while the manager serves the others meanwhile.
  auto client_guard = client->lock.try_lock();
  manager.unlock();
  auto outcome = co_await handshake(*client->client, name);
  bool died = false;
  if (outcome.error) {
    // A server whose output ended, or whose process is gone, died during its start; one that is
    // silent or answers garbage did not, and is not started again by itself.
    auto exited = child->has_exited();
    died = client->client->output_ended() || (exited && *exited);
    // Without the manager's lock, but off the runtime's threads: a tree's end takes rounds.
    auto end_job = [child, name] { end_process(*child, name); };
    co_await rt->blocking().run(std::move(end_job));
  }
  auto const stderr_tail = read_stderr_tail(*tail);
  client_guard.reset();
  co_await manager.relock();

  auto it = manager->servers.find(name);
  if (it == manager->servers.end() || it->second.run != run) {
    // Stopped, removed or replaced while the handshake ran: what happened meanwhile stands.
    if (!outcome.error) release_child(child, name);
    co_return fail(outcome.error.value_or(fmt::format("MCP '{}' was stopped before its start finished", name)));
  }
  server = &it->second;
  server->starting = false;
  if (outcome.error) {
    release_child(server->child, name);
    child.reset();
    server->client.reset();
    if (died && kind == StartKind::automatic) server->restart_due = true;
    write_runtime_status(dir, outcome.phase, false, pid, {}, *outcome.error, stderr_tail);
    co_return fail_start(*server, std::move(*outcome.error));
  }
  server->client = client;
  server->state = McpServerState::Running;
  server->running_since = services.clock->steady_now();
  std::vector<std::string> names;
  for (auto const& tool : outcome.tools) {
    manager->tool_index.insert_or_assign(tool.name, name);
    names.push_back(tool.name);
  }
  spdlog::info("[MCP] '{}' tool index built: {} tools", name, names.size());
  write_runtime_status(dir, "running", true, pid, std::move(names), std::nullopt, stderr_tail);
  co_return ok();
}

boost::asio::awaitable<Result<void>> stop_mcp(McpManager& manager, std::string name) {
  auto it = manager.servers.find(name);
  if (it == manager.servers.end()) co_return fail("MCP '{}' not found", name);
  McpServer& server = it->second;
  auto const dir = mcp_server_dir(server.config.name);
  // Stopped by the user: a process that ended by itself before is no longer restarted.
  server.restart_due = false;
  if (server.state != McpServerState::Running && !server.starting) {
    spdlog::info("[MCP] '{}' stop: already not running (state={})", name, state_debug_name(server.state));
    release_child(server.child, name);
    write_runtime_status(dir, "stopped", true, std::nullopt, {}, std::nullopt, std::nullopt);
    co_return ok();
  }
  release_child(server.child, name);
  server.client.reset();
  server.state = McpServerState::Stopped;
  server.starting = false;
  server.run = ++manager.last_run;
  remove_server_tools(manager, name);
  write_runtime_status(dir, "stopped", true, std::nullopt, {}, std::nullopt, std::nullopt);
  co_return ok();
}

std::size_t end_server_processes(McpManager& manager) {
  std::size_t ended = 0;
  for (auto& [name, server] : manager.servers) {
    if (server.child) {
      if (auto killed = server.child->terminate(); !killed)
        spdlog::warn("[MCP] '{}' process not ended at exit: {}", name, killed.error().message);
      server.child.reset();
      ++ended;
    }
    server.client.reset();
    server.run = ++manager.last_run;
    server.starting = false;
    if (server.state == McpServerState::Running) server.state = McpServerState::Stopped;
  }
  manager.tool_index.clear();
  return ended;
}

}  // namespace norvel::mcp
