/*
 * Keeps the table of sessions, the process-wide manager that owns it, and the reading of the
 * sessions' output files. A start first reserves a slot, which insert later trades for a table
 * entry; after that, lookup hands out copies and remove hands over the whole entry. The table is
 * touched only under one asynchronous lock, which is let go before an actor is asked anything.
 * Files are read on the blocking pool, so the coroutines do not stall on the disk.
 */
#include "ht_integration/session_manager.hpp"

#include "common/fs_utils.hpp"
#include "ht_integration/output_files.hpp"
#include "ht_integration/pty_backend/pty_actor.hpp"

#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include <mutex>
#include <stdexcept>
#include <system_error>

namespace norvel::terminal {

namespace {

// The options wait here until the first use builds the manager from them. Both are read and
// written under the mutex.
struct GlobalSlot {
  std::mutex mutex;
  std::optional<ManagerOptions> options;
  std::shared_ptr<SessionManager> manager;
};

GlobalSlot& global_slot() {
  static GlobalSlot slot;
  return slot;
}

}  // namespace

// The output store is built from `options_`, as the parameter has been moved from by then.
// `options_` must therefore stay declared before `outputs_`, since members are initialised in
// order of declaration.
SessionManager::SessionManager(ManagerOptions options)
    : options_(std::move(options)),
      outputs_(std::make_shared<OutputStore>(ht_outputs_dir(options_.neighbours.config_dir()), options_.output_limits)) {}

// Makes the manager under shared ownership, which the shared_from_this calls in its other methods
// need. An output directory that cannot be made is only logged, and the manager is returned all
// the same.
std::shared_ptr<SessionManager> SessionManager::create(ManagerOptions options) {
  auto manager = std::make_shared<SessionManager>(std::move(options));
  auto const dir = ht_outputs_dir(manager->neighbours().config_dir());
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    if (auto made = common::create_private_dirs(dir); !made)
      spdlog::warn("[SESSION_MGR] Failed to create output directory: {}", made.error().message);
  }
  // Neither clean-up is waited for. The jobs hold the store and plain copies instead of the
  // manager, so they do not keep it alive; the clock is held by pointer and must outlive them.
  manager->runtime().blocking().post(
      "sweep_output_files", runtime::detail::UniqueJob([outputs = manager->outputs_, clock = manager->options_.clock] {
        (void)outputs->sweep(clock->system_now());
      }));
  manager->runtime().blocking().post(
      "cleanup_stale_bat_files",
      runtime::detail::UniqueJob([config = manager->neighbours().config_dir(), max_age = manager->timing().stale_script_age,
       clock = manager->options_.clock] {
        (void)cleanup_stale_scripts(config, clock->system_now(), max_age);
      }));
  return manager;
}

// The mutex is held through the whole construction, so callers that race get the same manager.
// When no runtime is found it throws before storing anything, and a later call can still succeed.
std::shared_ptr<SessionManager> SessionManager::global() {
  auto& slot = global_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.manager) return slot.manager;
  ManagerOptions options;
  if (slot.options) {
    options = *slot.options;
  } else {
    options.neighbours = default_neighbours();
  }
  if (options.runtime == nullptr) options.runtime = runtime::Runtime::current();
  if (options.runtime == nullptr)
    throw std::logic_error("the terminal sessions are used outside an asynchronous runtime");
  if (options.clock == nullptr) options.clock = &runtime::system_clock();
  slot.manager = create(std::move(options));
  return slot.manager;
}

// Works only until global() has built the manager. Before that, a second call replaces the options
// of the first.
Result<void> SessionManager::install_global_options(ManagerOptions options) {
  auto& slot = global_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.manager) return fail("the terminal session manager is already running");
  slot.options = std::move(options);
  return ok();
}

std::optional<std::filesystem::path> SessionManager::output_file_path(std::string_view id) const {
  return terminal::output_file_path(neighbours().config_dir(), id);
}

boost::asio::awaitable<std::optional<StartSlot>> SessionManager::reserve_start() {
  auto guard = co_await sessions_mutex_.lock();
  // Starts under way count like sessions in the table. With a limit of 8, 6 sessions and 2 starts
  // refuse the next one. The check and the increment share the lock, so two callers cannot both
  // take the last place.
  if (sessions_.size() + starting_.load() >= options_.max_sessions) co_return std::nullopt;
  ++starting_;
  co_return StartSlot(starting_);
}

boost::asio::awaitable<void> SessionManager::insert(std::string id, SessionEntry entry, StartSlot slot) {
  // Declared outside the locked block, so that a replaced entry is destroyed only after the lock
  // is released.
  std::optional<SessionEntry> replaced;
  {
    auto guard = co_await sessions_mutex_.lock();
    auto const found = sessions_.find(id);
    if (found != sessions_.end()) {
      replaced = std::move(found->second);
      found->second = std::move(entry);
    } else {
      sessions_.emplace(std::move(id), std::move(entry));
    }
    // Released under the same lock that added the entry, so reserve_start cannot see the session
    // as neither starting nor present.
    slot.release();
  }
}

// Returns copies, so the caller can talk to the actor without the lock. The session may be removed
// meanwhile, and a send then has to be checked.
boost::asio::awaitable<std::optional<SessionLookup>> SessionManager::lookup(std::string id) {
  auto guard = co_await sessions_mutex_.lock();
  auto it = sessions_.find(id);
  if (it == sessions_.end()) co_return std::nullopt;
  co_return SessionLookup{it->second.commands, it->second.notified_generation, it->second.watch};
}

// Moves the entry out and erases it in one locked step. Whoever receives it has to shut the
// session down; later calls for the id get nothing.
boost::asio::awaitable<std::optional<SessionEntry>> SessionManager::remove(std::string id) {
  auto guard = co_await sessions_mutex_.lock();
  auto it = sessions_.find(id);
  if (it == sessions_.end()) co_return std::nullopt;
  std::optional<SessionEntry> out(std::move(it->second));
  sessions_.erase(it);
  co_return out;
}

boost::asio::awaitable<bool> SessionManager::contains(std::string id) {
  auto guard = co_await sessions_mutex_.lock();
  co_return sessions_.contains(id);
}


boost::asio::awaitable<std::vector<std::string>> SessionManager::ids_of_flow_sessions(
    std::vector<std::string> flow_ids) {
  std::vector<std::string> out;
  auto guard = co_await sessions_mutex_.lock();
  for (auto const& item : sessions_) {
    auto const& flow = item.second.flow_session_id;
    if (!flow) continue;
    for (auto const& f : flow_ids)
      if (*flow == f) {
        out.push_back(item.first);
        // Stops at the first match, so an id is listed once even if `flow_ids` repeats a value.
        break;
      }
  }
  co_return out;
}

// Folds a silent actor and one that has ended into the same empty result. Use ask_snapshot where
// the two must be told apart.
boost::asio::awaitable<std::optional<StatusSnapshot>> SessionManager::request_snapshot(
    CommandSender commands) {
  SnapshotAnswer answer = co_await ask_snapshot(std::move(commands));
  co_return std::move(answer.snapshot);
}

// An empty snapshot has two meanings: with `silent` set the actor did not answer within the reply
// limit, without it the actor is gone. send_input polls on in the first case and treats the
// command as exited in the second.
boost::asio::awaitable<SessionManager::SnapshotAnswer> SessionManager::ask_snapshot(CommandSender commands) {
  auto const executor = co_await boost::asio::this_coro::executor;
  auto channel = make_reply<StatusSnapshot>(executor);
  ReplyReceiver<StatusSnapshot> answer = std::move(channel.second);
  PtyCommand message = GetSnapshotCommand{std::move(channel.first)};
  bool const sent = co_await commands.send(std::move(message));
  if (!sent) co_return SnapshotAnswer{};
  bool silent = false;
  std::optional<StatusSnapshot> snapshot = co_await answer.receive_within(clock(), timing().reply_limit, &silent);
  co_return SnapshotAnswer{std::move(snapshot), silent};
}

boost::asio::awaitable<std::optional<TailResult>> SessionManager::output_file_tail(
    std::optional<std::filesystem::path> file, std::size_t limit) {
  if (!file) co_return std::nullopt;
  // The job shares ownership of the store and owns the path, so it depends on nothing in this
  // coroutine. A failure at any of its steps gives an empty result.
  auto job = [outputs = outputs_, path = std::move(*file), limit]() -> std::optional<TailResult> {
    auto index = outputs->index_of(path);
    if (!index) return std::nullopt;
    auto source = OutputSource::of_file(path, std::move(*index));
    if (!source) return std::nullopt;
    auto tail = output_tail(*source, limit);
    if (!tail) return std::nullopt;
    return std::move(*tail);
  };
  std::optional<TailResult> tail = co_await runtime().blocking().run(std::move(job));
  co_return tail;
}

boost::asio::awaitable<std::optional<std::uint64_t>> SessionManager::output_file_lines(
    std::optional<std::filesystem::path> file) {
  if (!file) co_return std::nullopt;
  auto job = [outputs = outputs_, path = std::move(*file)]() -> std::optional<std::uint64_t> {
    auto index = outputs->index_of(path);
    if (!index) return std::nullopt;
    return index->counts().lines();
  };
  std::optional<std::uint64_t> lines = co_await runtime().blocking().run(std::move(job));
  co_return lines;
}

// A positive position in the snapshot wins; otherwise the store is asked. With neither a snapshot
// position nor a file the result is 0.
std::uint64_t SessionManager::output_cut_at(StatusSnapshot const* snapshot,
                                            std::optional<std::filesystem::path> const& file) {
  if (snapshot && snapshot->file_cut_at > 0) return snapshot->file_cut_at;
  return file ? outputs_->cut_at(*file) : 0;
}

// Deletes old command scripts and returns how many went. A missing or unreadable directory gives
// 0, and files whose names do not match both prefix and suffix are left alone.
std::size_t cleanup_stale_scripts(std::optional<std::filesystem::path> const& config_dir,
                                  std::chrono::system_clock::time_point now,
                                  std::chrono::system_clock::duration max_age) {
  std::filesystem::path const dir = temp_script_dir(config_dir);
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return 0;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    spdlog::warn("[SESSION_MGR] read_dir {} failed: {}", dir.string(), os_error(ec).message);
    return 0;
  }
  std::size_t removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto const& path = it->path();
    std::string const name = path.filename().string();
    if (!name.starts_with("ht_cmd_") || !name.ends_with(".sh")) continue;
    // Errors of a single file have their own variables, so a failure there skips or logs that file
    // without ending the walk, which stops on `ec`.
    std::error_code tec;
    auto const written = std::filesystem::last_write_time(path, tec);
    if (tec) continue;
    auto const when = std::chrono::file_clock::to_sys(written);
    // Only files older than the limit go. With a limit of 24 hours, a script written 25 hours ago
    // is removed; one written exactly 24 hours ago, or dated in the future, stays.
    if (when > now || now - when <= max_age) continue;
    std::error_code rec;
    // remove returns false without an error when the file has already vanished. That is not
    // counted, and the log line below supplies an error code of its own for it.
    if (std::filesystem::remove(path, rec) && !rec)
      ++removed;
    else
      spdlog::debug("[SESSION_MGR] remove stale bat {} failed: {}", path.string(),
                    os_error(rec ? rec : std::make_error_code(std::errc::no_such_file_or_directory)).message);
  }
  if (removed > 0) spdlog::info("[SESSION_MGR] cleaned up {} stale ht_cmd_*.bat files (>24h)", removed);
  return removed;
}

}  // namespace norvel::terminal
