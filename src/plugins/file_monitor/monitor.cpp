/*
 * Runs one polling coroutine per started configuration and turns files that newly appear in its
 * folder into batches for the flow executor. start_monitor settles which folder is meant, records
 * the files already there as known and only then spawns poll_directory, which lists, compares,
 * waits for sizes to hold still and sends. Registry entry and coroutine share a PollerState, and
 * clearing its running flag is how a stop reaches the coroutine. Where both state locks are held,
 * known_mutex is taken before pending_mutex.
 */
#include "plugins/file_monitor/monitor.hpp"

#include "common/utf8.hpp"
#include "plugins/detail/blocking.hpp"
#include "plugins/detail/text.hpp"
#include "plugins/file_monitor/config_store.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

namespace norvel::plugins {

namespace fs = std::filesystem;

namespace {

std::string shown(fs::path const& p) {
  return common::lossy_utf8(p.string());
}

std::string monitor_rule(std::string_view corner) {
  std::string line(corner);
  for (int i = 0; i < 62; ++i) line += "═";
  return line;
}

std::optional<uint64_t> file_length(fs::path const& path) {
  std::error_code ec;
  auto const n = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<uint64_t>(n);
}

// The files' lengths, read on the blocking pool: a burst of new files costs the runtime's threads
// nothing. Empty for a file whose metadata cannot be read.
boost::asio::awaitable<std::vector<std::optional<uint64_t>>> lengths_of(runtime::Runtime* rt,
                                                                        std::vector<fs::path> const& paths) {
  co_return co_await detail::run_blocking(rt, [&] {
    std::vector<std::optional<uint64_t>> out;
    out.reserve(paths.size());
    for (auto const& p : paths) out.push_back(file_length(p));
    return out;
  });
}

// The outcome is printed and not returned, so a failed flow run does not end the poller.
boost::asio::awaitable<void> run_batch(MonitorEnvironment const& env,
                                       common::MonitorConfig const& config, std::string const& owner,
                                       FlowExecutor& executor, std::vector<fs::path> batch) {
  Console& console = *env.console;
  console.out("");
  console.out(monitor_rule("╔"));
  console.out("║ [Monitor] 📁 文件已稳定，开始批量处理");
  console.out(monitor_rule("╠"));
  console.out(fmt::format("║ 监控目录: {}", config.monitor_path));
  console.out(fmt::format("║ 配置名称: {}", config.name));
  console.out(fmt::format("║ 稳定文件数量: {}", batch.size()));
  console.out(monitor_rule("╚"));
  auto const count = batch.size();
  auto outcome = co_await executor.run_flow_batch(config, std::move(batch), owner);
  if (outcome)
    console.out(fmt::format("[Monitor] ✅ 批量处理完成，共 {} 个文件", count));
  else
    console.out(fmt::format("[Monitor] ❌ 批量处理失败: {}", outcome.error().message));
}

// One cycle lists the folder, queues unseen paths, refreshes the queued sizes, sends the queue if
// it has settled, then sleeps. The arguments are copies or shared pointers because the registry
// entry may be gone while this still runs.
boost::asio::awaitable<void> poll_directory(common::MonitorConfig config, WatchedFolder folder, std::string owner,
                                            std::shared_ptr<PollerState> state,
                                            std::shared_ptr<FlowExecutor> executor,
                                            MonitorEnvironment env) {
  Console& console = *env.console;
  runtime::Clock& clock = *env.clock;
  auto const extensions = watched_extensions(config);
  console.out(fmt::format("[Monitor] 轮询线程启动: {}", config.monitor_path));

  while (state->running.load()) {
    auto listed = co_await detail::run_blocking(
        env.runtime, [&] { return list_matching_files(folder, extensions); });
    std::set<fs::path> listing = listed ? std::move(*listed) : std::set<fs::path>{};
    {
      auto known_guard = co_await state->known_mutex.lock();
      std::vector<fs::path> fresh;
      // Files are compared by path alone, so rewriting a known file in place does not queue it
      // again.
      for (auto const& p : listing)
        if (!state->known_files.contains(p)) fresh.push_back(p);
      if (!fresh.empty()) {
        auto pending_guard = co_await state->pending_mutex.lock();
        // A queued file that left the folder and came back is missing from known_files but still
        // queued; without this line it would be in the batch twice.
        std::erase_if(fresh, [&](fs::path const& p) { return state->pending_paths.contains(p); });
        auto const lengths = co_await lengths_of(env.runtime, fresh);
        auto const now = clock.steady_now();
        for (std::size_t i = 0; i < fresh.size(); ++i) {
          state->pending_paths.insert(fresh[i]);
          // An unreadable length is stored as 0, so the first non-zero length seen later counts as
          // a change and restarts the wait.
          state->pending.push_back({fresh[i], now, lengths[i].value_or(0)});
          console.out(fmt::format("[Monitor] 📄 发现新文件，加入待处理列表: {}", shown(fresh[i])));
        }
      }
      // Replaced, not merged: a file missing from one listing is forgotten and counts as new when
      // it returns.
      state->known_files = std::move(listing);
    }
    {
      // Only the length counts as change; a file that cannot be examined keeps what it had.
      auto pending_guard = co_await state->pending_mutex.lock();
      std::vector<fs::path> paths;
      paths.reserve(state->pending.size());
      for (auto const& f : state->pending) paths.push_back(f.path);
      // The lock is held from copying the paths to the end of the loop, so lengths[i] and
      // pending[i] stay about the same file.
      auto const lengths = co_await lengths_of(env.runtime, paths);
      auto const now = clock.steady_now();
      for (std::size_t i = 0; i < state->pending.size(); ++i) {
        auto& f = state->pending[i];
        if (lengths[i] && *lengths[i] != f.size) {
          f.size = *lengths[i];
          f.last_change = now;
        }
      }
    }
    {
      auto pending_guard = co_await state->pending_mutex.lock();
      auto const now = clock.steady_now();
      // The batch waits for its slowest file. With the default 2 s for pause and settle, A found
      // at 0 s and B at 2 s are not sent at 2 s, as B has only just arrived; at 4 s B has held for
      // 2 s and both go together. The empty list is ruled out first because all_of is true for it.
      bool const settled =
          !state->pending.empty() &&
          std::all_of(state->pending.begin(), state->pending.end(), [&](PendingFile const& f) {
            return now - f.last_change >= env.timing.settle;
          });
      // A poller stopped during this cycle (its user signed out, say) sends nothing more.
      if (settled && state->running.load()) {
        std::vector<fs::path> batch;
        for (auto const& f : state->pending) batch.push_back(f.path);
        // Awaited, so this folder is not listed again until the request ends; files arriving
        // meanwhile are found by the next cycle.
        co_await run_batch(env, config, owner, *executor, std::move(batch));
        // Emptied whatever the outcome, and both together, as pending_paths has to mirror pending.
        state->pending.clear();
        state->pending_paths.clear();
      }
    }
    co_await clock.sleep_for(env.timing.poll_pause);
  }
  console.out(fmt::format("[Monitor] 轮询线程停止: {}", config.monitor_path));
}

}  // namespace

namespace {

using platform::Lookup;
using platform::OpenedFolder;

// The folder holding the watched one and the watched one's own name; none when the path ends in
// a name that is no folder's own ("/", ".", "..").
std::optional<std::pair<fs::path, std::string>> parent_and_name(fs::path const& path) {
  fs::path p = path;
  // A trailing slash leaves an empty file name: "/data/in/" becomes "/data/in", which splits into
  // "/data" and "in".
  if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
  auto const name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  fs::path parent = p.parent_path();
  // A bare name such as "in" has no parent part and is looked up in the current folder.
  if (parent.empty()) parent = ".";
  return std::pair{parent, name};
}

// Opens the parent first and then the last name relative to it, so the link rule applies to that
// name alone; links higher up in the path are followed.
Result<OpenedFolder> open_watched(WatchedFolder const& folder) {
  auto split = parent_and_name(folder.path);
  if (!split) return OpenedFolder::open(folder.path, Lookup::Follow);
  auto parent = OpenedFolder::open(split->first, Lookup::Follow);
  if (!parent) return parent.error();
  // No link was recorded at the start, so a link found here now is refused.
  if (!folder.linked_to) return parent->open_folder(split->second, Lookup::NoLinks);
  auto opened = parent->open_folder(split->second, Lookup::Follow);
  if (!opened) return opened.error();
  auto const identity = opened->identity();
  // A link that has since been pointed at another folder fails here with ELOOP instead of being
  // listed.
  if (!identity || *identity != *folder.linked_to) return os_error(ELOOP);
  return opened;
}

// The text after the last dot decides: "Report.PDF" is looked up as ".pdf" and "a.tar.gz" as
// ".gz". A name with no dot, or with its only dot in front, such as ".profile", does not match.
bool has_watched_extension(std::string_view name, std::set<std::string> const& extensions) {
  auto const dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string const ext = "." + common::unicode_lower(common::lossy_utf8(name.substr(dot + 1)));
  return extensions.contains(ext);
}

}  // namespace

WatchedFolder watched_folder(fs::path const& path) {
  WatchedFolder folder{path, std::nullopt};
  auto split = parent_and_name(path);
  if (!split) return folder;
  auto parent = OpenedFolder::open(split->first, Lookup::Follow);
  if (!parent) return folder;
  // Asked without following links, a link answers ELOOP. After success or another error linked_to
  // stays empty, so open_watched will refuse a link that turns up at this place later.
  auto status = parent->status(split->second.c_str(), Lookup::NoLinks);
  if (status || status.error().code != ELOOP) return folder;
  // Named as a link by the user: the folder it leads to now is the one watched.
  if (auto target = parent->open_folder(split->second, Lookup::Follow)) {
    if (auto identity = target->identity()) folder.linked_to = *identity;
  }
  return folder;
}

Result<std::set<fs::path>> list_matching_files(WatchedFolder const& folder, std::set<std::string> const& extensions) {
  auto opened = open_watched(folder);
  if (!opened) return opened.error();
  auto listing = opened->list();
  if (!listing) return listing.error();
  using Type = platform::FolderListing::Type;
  std::set<fs::path> out;
  for (auto const& entry : listing->entries) {
    if (entry.type == Type::Directory) continue;
    auto const name = listing->name(entry);
    // Checked before the status lookup below, so names that cannot match cost no further file
    // access.
    if (!has_watched_extension(name, extensions)) continue;
    if (entry.type != Type::Regular) {
      // Links in the folder are followed, as far as what they lead to is a regular file.
      auto status = opened->status(listing->c_name(entry), Lookup::Follow);
      if (!status || status->kind != platform::EntryKind::Regular) continue;
    }
    out.insert(folder.path / std::string(name));
  }
  return out;
}

Result<std::set<fs::path>> list_matching_files(fs::path const& folder, std::set<std::string> const& extensions) {
  return list_matching_files(watched_folder(folder), extensions);
}

MonitorManager::MonitorManager(MonitorEnvironment env)
    : env_(env), executor_(FlowExecutor::create(env)) {}

boost::asio::awaitable<Result<void>> MonitorManager::start_monitor(common::MonitorConfig config,
                                                                   std::string owner) {
  if (auto valid = validate_monitor_config(config); !valid) co_return valid.error();
  runtime::Runtime* rt = env_.runtime != nullptr ? env_.runtime : runtime::Runtime::current();
  if (rt == nullptr) co_return fail("no asynchronous runtime to run the poller on");

  // Held to the end, across the blocking folder work, so two starts for one id cannot both find it
  // free. A start for a running id succeeds without applying the configuration it was given.
  auto registry_guard = co_await registry_mutex_.lock();
  auto same_id = [&](FileMonitor const& m) { return m.config.id == config.id; };
  auto existing = std::find_if(monitors_.begin(), monitors_.end(), same_id);
  if (existing != monitors_.end() && existing->state->running.load()) co_return ok();
  std::erase_if(monitors_, same_id);

  FileMonitor monitor{config, owner, std::make_shared<PollerState>(), executor_};
  // Set before the spawn, because the poller ends at once when it finds the flag cleared.
  monitor.state->running.exchange(true);
  fs::path const path(config.monitor_path);
  auto const extensions = watched_extensions(config);
  // What the path names now is what the poller watches from here on.
  auto const folder = co_await detail::run_blocking(env_.runtime, [&] { return watched_folder(path); });
  auto listed = co_await detail::run_blocking(
      env_.runtime, [&] { return list_matching_files(folder, extensions); });
  if (!listed) {
    env_.console->err(fmt::format("[Monitor] 监控目录 '{}' 不存在或无法访问: {}",
                                  config.monitor_path, listed.error().message));
  }
  std::set<fs::path> initial = listed ? std::move(*listed) : std::set<fs::path>{};
  auto const initial_count = initial.size();
  {
    auto known_guard = co_await monitor.state->known_mutex.lock();
    // Files present at the start count as known and are not sent. This has to precede the spawn,
    // or the first cycle would queue them.
    monitor.state->known_files = std::move(initial);
  }
  env_.console->out(fmt::format("[Monitor] 初始化监控目录 '{}'，发现 {} 个初始文件",
                                config.monitor_path, initial_count));

  // Detached on purpose: the poller outlives the command; its end is driven by the running flag.
  (void)runtime::spawn(*rt, "file-monitor poller",
                       poll_directory(config, folder, owner, monitor.state, executor_, env_));
  monitors_.push_back(std::move(monitor));
  co_return ok();
}

// An unknown id is no error. A request already under way is not cancelled; the poller tests the
// flag at the top of a cycle and just before sending.
boost::asio::awaitable<void> MonitorManager::stop_monitor(std::string id) {
  auto registry_guard = co_await registry_mutex_.lock();
  auto same_id = [&](FileMonitor const& m) { return m.config.id == id; };
  auto it = std::find_if(monitors_.begin(), monitors_.end(), same_id);
  if (it == monitors_.end()) co_return;
  it->state->running.exchange(false);
  env_.console->out(fmt::format("[Monitor] 已停止轮询监控目录: '{}'", it->config.monitor_path));
  std::erase_if(monitors_, same_id);
}

boost::asio::awaitable<void> MonitorManager::stop_all_monitors() {
  auto registry_guard = co_await registry_mutex_.lock();
  for (auto& m : monitors_) {
    m.state->running.exchange(false);
    env_.console->out(fmt::format("[Monitor] 已停止轮询监控目录: '{}'", m.config.monitor_path));
  }
  monitors_.clear();
}

boost::asio::awaitable<StartAllResult> MonitorManager::start_all_monitors(
    std::vector<common::MonitorConfig> configs, std::string owner) {
  StartAllResult result;
  for (auto const& config : configs) {
    if (!config.enabled) continue;
    // start_monitor takes registry_mutex_ itself, so it is not held here. An id already running
    // counts as started: with one running, one new and one invalid, started is 2 and active is 2.
    auto started = co_await start_monitor(config, owner);
    if (started)
      ++result.started;
    else
      env_.console->err(fmt::format("[MonitorManager] 启动配置 '{}' 失败: {}", config.name,
                                    started.error().message));
  }
  result.active = co_await count_active_monitors();
  result.is_monitoring = result.active != 0;
  co_return result;
}

boost::asio::awaitable<uint64_t> MonitorManager::count_active_monitors() {
  auto registry_guard = co_await registry_mutex_.lock();
  co_return static_cast<uint64_t>(
      std::count_if(monitors_.begin(), monitors_.end(),
                    [](FileMonitor const& m) { return m.state->running.load(); }));
}

}  // namespace norvel::plugins
