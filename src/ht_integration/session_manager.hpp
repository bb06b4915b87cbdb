// The process's terminal sessions: the session table, the run of one command, input, viewing and
// killing, all keyed by session id.
#pragma once

#include "ht_integration/neighbours.hpp"
#include "ht_integration/output_store.hpp"
#include "ht_integration/output_view.hpp"
#include "ht_integration/pty_backend/command_channel.hpp"
#include "ht_integration/pty_backend/kill_handle.hpp"
#include "ht_integration/session_error.hpp"
#include "ht_integration/timing.hpp"
#include "ht_integration/watch_registry.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norvel::terminal {

// Everything the watchdog and the reporter need to tell the platform about a command. The token
// lives in memory only and is never logged.
struct WatchContext {
  std::string flow_session_id;
  std::string user_id;
  std::string auth_token;
  std::string api_base;
  std::string command;
  runtime::Clock::SteadyTime started_at{};
};

using Generation = std::shared_ptr<std::atomic<std::uint64_t>>;

struct SessionEntry {
  std::filesystem::path output_file;
  std::optional<WatchContext> watch;
  std::optional<std::string> flow_session_id;
  CommandSender commands;
  Generation notified_generation;
  std::shared_ptr<KillHandle> kill_handle;
};

// What a caller copies out of the table under its lock.
struct SessionLookup {
  CommandSender commands;
  Generation notified_generation;
  std::optional<WatchContext> watch;
};

struct RunRequest {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::filesystem::path> sandbox_dir;
  std::optional<std::string> flow_id;
  std::optional<std::string> stream_subject;
  std::optional<std::map<std::string, std::string>> env;
};

struct CommandResult {
  std::string session_id;
  std::string output;
  std::string status;
  std::uint64_t lines = 0;
  std::uint64_t elapsed_secs = 0;
  std::int32_t exit_code = -1;
  bool timed_out = false;
  bool output_truncated = false;
  bool watchdog_registered = false;
  // The output file was cut at this cap (0: it was not); the reply says so.
  std::uint64_t output_cut_at = 0;
};

struct SendInputResult {
  std::string session_id;
  std::string status;
  std::string output;
  bool watchdog_registered = false;
  // The command's own status once it has ended, -1 when that is not known (shell gone); none
  // when the session was destroyed by the interrupt key, whose reply names no code.
  std::optional<int> exit_code = -1;
};

struct SessionOutput {
  // The output file, or a live session's last lines when it has no file; read through
  // output_view.hpp, never whole.
  std::shared_ptr<OutputSource const> source;
  std::uint64_t total_lines = 0;
};

struct ManagerOptions {
  runtime::Runtime* runtime = nullptr;
  runtime::Clock* clock = nullptr;
  TerminalTiming timing;
  Neighbours neighbours;
  std::filesystem::path shell = "/bin/bash";
  // How large the output files may grow and how long finished ones are kept.
  OutputLimits output_limits;
  // Sessions that may live at once (each holds a terminal, a shell, two threads and about nine
  // descriptors); a command beyond them is refused.
  std::size_t max_sessions = 64;
};

// A start let in under the session limit: it counts against the limit until its session is in
// the table or the start has failed, so that starts under way together cannot pass it.
class StartSlot {
 public:
  explicit StartSlot(std::atomic<std::size_t>& starting) : starting_(&starting) {}
  StartSlot(StartSlot&& other) noexcept : starting_(std::exchange(other.starting_, nullptr)) {}
  StartSlot(StartSlot const&) = delete;
  StartSlot& operator=(StartSlot const&) = delete;
  StartSlot& operator=(StartSlot&&) = delete;
  ~StartSlot() { release(); }
  void release() {
    if (starting_ != nullptr) std::exchange(starting_, nullptr)->fetch_sub(1);
  }

 private:
  std::atomic<std::size_t>* starting_;
};

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  // Creates the output folder (a failure is only logged) and starts the clean-up of stale
  // command scripts in the background.
  static std::shared_ptr<SessionManager> create(ManagerOptions options);

  // The one manager of the process, created on first use on a thread of the calling runtime
  // with the options installed before (or the defaults). Throws std::logic_error when called
  // outside a runtime.
  static std::shared_ptr<SessionManager> global();
  // Options for the process's manager; an error once it exists.
  static Result<void> install_global_options(ManagerOptions options);

  explicit SessionManager(ManagerOptions options);
  SessionManager(SessionManager const&) = delete;
  SessionManager& operator=(SessionManager const&) = delete;

  runtime::Runtime& runtime() const { return *options_.runtime; }
  runtime::Clock& clock() const { return *options_.clock; }
  TerminalTiming const& timing() const { return options_.timing; }
  Neighbours const& neighbours() const { return options_.neighbours; }
  WatchRegistry& watches() { return watches_; }
  OutputStore& outputs() const { return *outputs_; }
  std::optional<std::filesystem::path> output_file_path(std::string_view session_id) const;

  // The session table. The lock is held only for the map operation itself.
  // A slot for one more session, none when the sessions and the starts under way fill the limit.
  boost::asio::awaitable<std::optional<StartSlot>> reserve_start();
  // The started session takes its slot's place in the table.
  boost::asio::awaitable<void> insert(std::string session_id, SessionEntry entry, StartSlot slot);
  boost::asio::awaitable<std::optional<SessionLookup>> lookup(std::string session_id);
  boost::asio::awaitable<std::optional<SessionEntry>> remove(std::string session_id);
  boost::asio::awaitable<bool> contains(std::string session_id);
  boost::asio::awaitable<std::vector<std::string>> ids_of_flow_sessions(
      std::vector<std::string> flow_session_ids);

  // GetSnapshot with a reply within the reply limit; none when the actor has ended, closed the
  // reply unanswered, or stayed silent.
  boost::asio::awaitable<std::optional<StatusSnapshot>> request_snapshot(CommandSender commands);
  // The same, telling an actor that has ended (no snapshot, not silent) from one that is alive
  // but did not answer in time (silent): only the first means the session is over.
  struct SnapshotAnswer {
    std::optional<StatusSnapshot> snapshot;
    bool silent = false;
  };
  boost::asio::awaitable<SnapshotAnswer> ask_snapshot(CommandSender commands);

  boost::asio::awaitable<SessionResult<CommandResult>> execute_command(RunRequest request);
  boost::asio::awaitable<SessionResult<SendInputResult>> send_input(
      std::string session_id, std::optional<std::string> input, std::optional<std::string> key_name);
  boost::asio::awaitable<SessionResult<SessionOutput>> read_session_output(std::string session_id);
  boost::asio::awaitable<std::string> session_status_text(std::string session_id);
  // The status text and, for a command that has completed, its exit code; a session that has
  // left the table after completing is remembered for a while.
  struct SessionState {
    std::string text;
    std::optional<int> exit_code;
  };
  boost::asio::awaitable<SessionState> session_state(std::string session_id);
  // Called when a session leaves the table with this final status.
  void remember_final_status(std::string const& session_id, SessionStatus const& status);

  // True when a session with exactly this id was in the table and has been killed.
  boost::asio::awaitable<bool> kill_session(std::string session_id);
  boost::asio::awaitable<std::vector<std::string>> kill_by_flow_sessions(
      std::vector<std::string> flow_session_ids);
  // Every session of the table, each killed as kill_session kills it; the ids killed. For the
  // program's end, so that no session's threads outlive it.
  boost::asio::awaitable<std::vector<std::string>> kill_all_sessions();

  // Blocking-pool reads of an output file, never of all of it: its last lines as
  // truncate_output_tail cuts them (none when it cannot be read as UTF-8 text), and its lines.
  boost::asio::awaitable<std::optional<TailResult>> output_file_tail(std::optional<std::filesystem::path> file,
                                                                     std::size_t limit);
  boost::asio::awaitable<std::optional<std::uint64_t>> output_file_lines(std::optional<std::filesystem::path> file);
  // The cap at which the output file was cut, 0 when it was not.
  std::uint64_t output_cut_at(StatusSnapshot const* snapshot, std::optional<std::filesystem::path> const& file);

 private:
  // The kill steps for a removed entry (also used by the interrupt key of send_input).
  boost::asio::awaitable<void> kill_removed(std::string const& session_id, SessionEntry entry);

  ManagerOptions options_;
  std::shared_ptr<OutputStore> outputs_;
  runtime::AsyncMutex sessions_mutex_;
  std::unordered_map<std::string, SessionEntry> sessions_;  // guarded by sessions_mutex_
  std::atomic<std::size_t> starting_{0};                    // raised only under sessions_mutex_
  WatchRegistry watches_;
  std::mutex finished_mutex_;
  std::unordered_map<std::string, int> finished_codes_;  // guarded by finished_mutex_
  std::deque<std::string> finished_order_;               // oldest first, so the memory stays bounded
};

// Removes "ht_cmd_*.sh" files in the temporary script folder whose last write lies more than
// `max_age` back; gives the number removed.
std::size_t cleanup_stale_scripts(std::optional<std::filesystem::path> const& config_dir,
                                  std::chrono::system_clock::time_point now,
                                  std::chrono::system_clock::duration max_age);

}  // namespace norvel::terminal
