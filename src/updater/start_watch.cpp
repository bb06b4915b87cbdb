/*
 * Watches the first start of a newly installed version and puts the kept version back when that
 * start fails. The install leaves a pending record; a restart then runs the kept version as the
 * watcher, which launches the new program with the path of a health file in its environment. The
 * new program writes that file once its main window has stayed loaded long enough, and the watcher
 * waits for the file, for the program's end or for the deadline. A file lock keeps two watches
 * apart, and the folder identities in the record tie a rollback to exactly the folders the install
 * left. A healthy start or a finished rollback removes the record.
 */
#include "updater/start_watch.hpp"

#include "common/fs_utils.hpp"
#include "platform/file_lock.hpp"
#include "platform/name_walk.hpp"
#include "platform/paths.hpp"
#include "platform/program_launch.hpp"
#include "updater/package_install.hpp"
#include "updater/program_swap.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <optional>
#include <thread>

namespace norvel::updater {
namespace fs = std::filesystem;
namespace {

void remove_file_quietly(fs::path const& file) {
  // The error code is dropped on purpose: a file that is already gone is fine, and the callers go
  // on regardless of the outcome.
  std::error_code ec;
  fs::remove(file, ec);
}

std::vector<std::string> command(fs::path const& exe, std::vector<std::string> const& args) {
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The previous folder back in place in one journaled swap, with the user's data; only the two
// folders the install left.
Result<void> restore_previous(UpdatePlaces const& places, PendingUpdate const& pending) {
  // A swap that was cut short is settled first, because until then the two places may not hold the
  // folders whose identities are compared below.
  if (auto recovered = recover_interrupted_update(places); !recovered) return recovered;
  // Identities are compared, not paths: a folder put here by a later update has the same path but
  // another identity, and must not be exchanged for the kept version.
  if (folder_identity(places.program) != pending.program_id)
    return fail("the program folder {} is no longer the version the update installed", places.program.string());
  if (folder_identity(places.previous()) != pending.previous_id)
    return fail("{} is no longer the version the update kept", places.previous().string());
  return run_swap(rollback_swap(places, pending.carried, pending.shipped));
}

// How the watched start went: the health file appeared, the program exited without it, the
// deadline passed, or the launch itself failed. Everything but healthy leads to a rollback.
enum class Start { healthy, ended, silent, not_started };

Start await_health(UpdatePlaces const& places, PendingUpdate const& pending, std::vector<std::string> const& args,
                   WatchTimings const& t) {
  auto const healthy = places.health();
  // A health file left over from an earlier start would pass for this one's at the first poll.
  remove_file_quietly(healthy);
  platform::ProgramLaunch launch;
  launch.argv = command(places.program / pending.exe_name, args);
  launch.env_additions = {{health_file_env, healthy.string()}};
  auto started = platform::launch_program(launch);
  if (!started) {
    spdlog::error("[Updater] the new version cannot be started: {}", started.error().message);
    return Start::not_started;
  }
  auto& program = **started;
  auto const deadline = std::chrono::steady_clock::now() + t.healthy_within;
  for (;;) {
    std::error_code ec;
    if (fs::exists(healthy, ec)) return Start::healthy;
    // When the program's state cannot be read, the loop goes on polling, and the file or the
    // deadline decides.
    auto ended = program.has_exited();
    if (ended && *ended) {
      // It may have reported just before it ended.
      return fs::exists(healthy, ec) ? Start::healthy : Start::ended;
    }
    // Tested after the file, so a report that is there by the last poll still counts. A program
    // that hangs is killed before the caller swaps its folder away.
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)program.kill();
      return Start::silent;
    }
    std::this_thread::sleep_for(t.poll);
  }
}

// The record of `places` when it is the program's own and names its program folder.
std::optional<PendingUpdate> own_pending(UpdatePlaces const& places) {
  // A missing folder or record is the normal state and gives nullopt silently; a record that
  // exists but does not load is logged and then treated as absent.
  auto present = records_folder_present(places);
  if (!present || !*present) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(places.pending(), ec))) return std::nullopt;
  auto pending = load_pending_update(places);
  if (!pending) {
    spdlog::warn("[Updater] {}", pending.error().message);
    return std::nullopt;
  }
  return *pending;
}

}  // namespace

Result<void> save_pending_update(UpdatePlaces const& places, PendingUpdate const& pending) {
  if (auto made = make_records_folder(places); !made) return made;
  nlohmann::ordered_json j;
  j["program_dir"] = pending.program_dir.string();
  j["exe_name"] = pending.exe_name;
  j["version"] = pending.version;
  j["previous_version"] = pending.previous_version;
  j["carried"] = pending.carried;
  j["shipped"] = pending.shipped;
  j["program_id"] = identity_json(pending.program_id);
  j["previous_id"] = identity_json(pending.previous_id);
  // Written only when true; the loader reads a missing key as false.
  if (pending.handed_over) j["handed_over"] = true;
  return common::write_file_atomic(places.pending(), j.dump(2));
}

Result<PendingUpdate> load_pending_update(UpdatePlaces const& places) {
  auto const file = places.pending();
  if (auto present = records_folder_present(places); !present) return present.error();
  auto text = common::read_file_bytes(file);
  if (!text) return fail("the update record {} cannot be read: {}", file.string(), text.error().message);
  // Parsing without exceptions yields a discarded value on malformed text. That is not an object,
  // so it ends in the same error as a record of the wrong shape.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  PendingUpdate pending;
  try {
    if (!j.is_object()) throw std::runtime_error("not an object");
    pending.program_dir = j.at("program_dir").get<std::string>();
    pending.exe_name = j.at("exe_name").get<std::string>();
    pending.version = j.at("version").get<std::string>();
    pending.previous_version = j.at("previous_version").get<std::string>();
    pending.carried = j.at("carried").get<std::vector<std::string>>();
    pending.shipped = j.at("shipped").get<std::vector<std::string>>();
    pending.program_id = identity_from_json(j.at("program_id"));
    pending.previous_id = identity_from_json(j.at("previous_id"));
    pending.handed_over = j.value("handed_over", false);
  } catch (std::exception const& e) {
    return fail("the update record {} is not valid: {}", file.string(), e.what());
  }
  // The record must be for the caller's program folder. exe_name is appended to that folder and
  // launched, so it has to be one plain name: `../prog` is refused for its slash.
  if (pending.program_dir != places.program || pending.exe_name.empty() ||
      pending.exe_name.find('/') != std::string::npos || pending.exe_name == "." || pending.exe_name == "..") {
    return fail("the update record {} names another program", file.string());
  }
  // The entries a rollback moves stay inside the two folders.
  for (auto const& list : {pending.carried, pending.shipped}) {
    for (auto const& entry : list) {
      fs::path const p(entry);
      bool plain = !entry.empty() && !p.is_absolute();
      // Each path component is looked at: `data/user.db` passes, `data/../x` fails on its middle
      // part, and `data/` fails because a trailing slash yields an empty last component.
      for (auto const& part : p) plain = plain && part != "." && part != ".." && !part.empty();
      if (!plain) return fail("the update record {} names an entry outside the program folder: {}", file.string(), entry);
    }
  }
  return pending;
}

// Gives either the plain command or the kept version's executable with the watch flag, the
// record's path and then the program's own arguments. The watcher runs from the kept folder, not
// from the new version it has to judge. Whenever the record or the kept folder does not fit, the
// restart goes ahead unwatched.
std::vector<std::string> restart_argv(fs::path const& executable, std::vector<std::string> const& args,
                                      fs::path const& records) {
  auto const places = update_places(executable.parent_path(), records);
  auto const pending = own_pending(places);
  if (!pending || pending->exe_name != executable.filename().string()) return command(executable, args);
  auto const watcher = places.previous() / executable.filename();
  // The kept executable must be a regular file, and its folder the very one the install recorded;
  // the same path alone is not enough.
  auto look = platform::look_at_name(watcher);
  if (!look || !*look || !(*look)->regular || folder_identity(places.previous()) != pending->previous_id)
    return command(executable, args);
  std::vector<std::string> argv{watcher.string(), std::string(update_watch_flag), places.pending().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Covers a new version that was started directly and not through its watcher. Returns the command
// that hands this start to the kept version, or nullopt when the running process should simply
// carry on.
std::optional<std::vector<std::string>> unwatched_first_start(fs::path const& executable,
                                                              std::vector<std::string> const& args,
                                                              std::string const& running_version,
                                                              fs::path const& records) {
  // A start made by the watcher already has the health file in its environment; handing it over
  // again would loop.
  if (start_is_watched()) return std::nullopt;
  auto const places = update_places(executable.parent_path(), records);
  auto const pending = own_pending(places);
  if (!pending || pending->version != running_version || folder_identity(places.program) != pending->program_id)
    return std::nullopt;
  // A watch that runs is looking after a start already; this one is a second launch.
  auto lock = platform::FileLock::try_take(places.watch_lock());
  if (!lock || !*lock) return std::nullopt;
  auto argv = restart_argv(executable, args, records);
  // restart_argv falls back to the plain command when no watch is possible. The missing flag at
  // index 1 shows that, and returning such a command would only start the same program again.
  if (argv.size() < 2 || argv[1] != update_watch_flag) return std::nullopt;
  if (pending->handed_over) {
    spdlog::warn("[Updater] 新版本 {} 的首次启动已交给看护一次而未完成，本次不再看护", pending->version);
    return std::nullopt;
  }
  auto marked = *pending;
  // The mark is saved before the hand-over, so each record allows one. If the watch dies, the next
  // start finds the mark and runs on instead of bouncing between the two versions; if the mark
  // cannot be saved, nothing is handed over.
  marked.handed_over = true;
  if (auto saved = save_pending_update(places, marked); !saved) {
    spdlog::warn("[Updater] the first start cannot be handed to a watch: {}", saved.error().message);
    return std::nullopt;
  }
  spdlog::warn("[Updater] 新版本 {} 的首次启动无人看护，交给保留的版本 {} 看护", pending->version,
               pending->previous_version);
  return argv;
}

// Closes the record from inside the new version. Both the version and the folder's identity must
// match, so the old version, or a copy in another folder, cannot clear a record that is still
// needed.
void settle_first_start(UpdatePlaces const& places, std::string const& version) {
  auto const pending = own_pending(places);
  if (!pending || pending->version != version || folder_identity(places.program) != pending->program_id) return;
  spdlog::info("[Updater] 新版本 {} 已正常启动，更新记录完成", version);
  remove_file_quietly(places.pending());
}

// Returns 0 when the new version reported healthy, or was launched after waiting for another
// watch; 1 when the previous version was restored and launched; 2 when the record was refused, the
// rollback failed or a program could not be launched.
int watch_update_start(fs::path const& record, std::vector<std::string> const& args, WatchTimings timings,
                       fs::path const& records) {
  auto const records_dir = records.empty() ? default_update_records_dir() : records;
  auto const own_record = update_places({}, records_dir).pending();
  // The argument is only compared with the program's own record path; what gets read below is
  // always own_record.
  if (record.empty() || platform::normalize_lexically(fs::absolute(record)) != own_record) {
    spdlog::error("[Updater] {} is not the program's update record ({}); nothing is watched", record.string(),
                  own_record.string());
    return 2;
  }
  // The program folder comes from the record itself, read from the private folder.
  auto text = common::read_file_bytes(own_record);
  // The places need the program folder, which only the record knows, so this one field is read
  // ahead. Without a usable field /nonexistent is passed on, and load_pending_update, which checks
  // the whole record, reports the error.
  fs::path program_dir;
  if (text) {
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object() && j.contains("program_dir") && j["program_dir"].is_string())
      program_dir = j["program_dir"].get<std::string>();
  }
  auto const places = update_places(program_dir.empty() ? fs::path("/nonexistent") : program_dir, records_dir);
  auto pending = load_pending_update(places);
  if (!pending) {
    spdlog::error("[Updater] {}", pending.error().message);
    return 2;
  }
  auto lock = platform::FileLock::try_take(places.watch_lock());
  if (!lock || !*lock) {
    // Another watch looks after the new version's start. This launch starts the program only once
    // that watch has ended, so it can never be the instance the watched start hands itself to
    // (which would end the watched start and roll back a version that runs).
    spdlog::info("[Updater] 另一个看护已在运行，等它结束后启动新版本 {}", pending->version);
    // The other watch may use its full healthy_within and then needs time to roll back: a limit of
    // 60 s gives a wait of at most 90 s. After that the launch goes ahead either way.
    auto const until = std::chrono::steady_clock::now() + timings.healthy_within + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto free = platform::FileLock::try_take(places.watch_lock());
      if (free && *free) break;
      std::this_thread::sleep_for(timings.poll);
    }
    platform::ProgramLaunch plain;
    plain.argv = command(places.program / pending->exe_name, args);
    // An inherited variable would make this launch pass for a watched start and write a health
    // file.
    plain.env_removals = {health_file_env};
    if (auto started = platform::launch_program(plain); !started) {
      spdlog::error("[Updater] the program cannot be started: {}", started.error().message);
      return 2;
    }
    return 0;
  }
  spdlog::info("[Updater] 启动新版本 {} 并等待其正常启动（{}s）", pending->version,
               std::chrono::duration_cast<std::chrono::seconds>(timings.healthy_within).count());
  auto const outcome = await_health(places, *pending, args, timings);
  remove_file_quietly(places.health());
  if (outcome == Start::healthy) {
    spdlog::info("[Updater] 新版本 {} 已正常启动", pending->version);
    remove_file_quietly(places.pending());
    return 0;
  }
  spdlog::error("[Updater] 新版本 {} 未能正常启动（{}），恢复版本 {}", pending->version,
                outcome == Start::ended ? "启动即退出" : outcome == Start::silent ? "未按时报告" : "无法启动",
                pending->previous_version);
  // The rollback takes the identities and the carried and shipped lists from the record, so the
  // record is removed only after it succeeds. A failed rollback leaves it in place.
  if (auto restored = restore_previous(places, *pending); !restored) {
    spdlog::error("[Updater] 恢复失败: {}", restored.error().message);
    return 2;
  }
  remove_file_quietly(places.pending());
  platform::ProgramLaunch old;
  // The same path that started the new version; after the swap it holds the previous one.
  old.argv = command(places.program / pending->exe_name, args);
  old.env_removals = {health_file_env};
  if (auto started = platform::launch_program(old); !started) {
    spdlog::error("[Updater] the previous version cannot be started: {}", started.error().message);
    return 2;
  }
  return 1;
}

bool start_is_watched() {
  char const* file = std::getenv(health_file_env);
  // A variable that is set but empty counts as not watched, here and in report_healthy_start.
  return file != nullptr && *file != '\0';
}

void report_healthy_start() {
  char const* file = std::getenv(health_file_env);
  if (file == nullptr || *file == '\0') return;
  // Copied first, because unsetenv may invalidate the pointer getenv returned.
  std::string const path = file;
  // Children of this process are no watched start.
  ::unsetenv(health_file_env);
  // After a failed write the watcher sees no file, so it treats a program that keeps running as
  // silent at the deadline.
  if (auto written = common::write_file_atomic(path, "ok\n"); !written) {
    spdlog::warn("[Updater] the healthy start cannot be reported: {}", written.error().message);
  }
}

}  // namespace norvel::updater

namespace norvel::updater {

// Reports once main_loaded has held at every poll for the settled time. With 10 s to settle, a
// window loaded at 3 s, gone at 8 s and back at 9 s is reported at 19 s at the earliest. `clock`
// is held by reference, so it must outlive the coroutine.
boost::asio::awaitable<void> report_healthy_when_settled(runtime::Clock& clock, std::function<bool()> main_loaded,
                                                         HealthTimings timings) {
  std::optional<runtime::Clock::SteadyTime> loaded_since;
  while (true) {
    auto const now = clock.steady_now();
    if (!main_loaded()) {
      loaded_since.reset();
    } else if (!loaded_since) {
      // The first sighting only starts the count, so even a settled time of zero needs a second
      // poll.
      loaded_since = now;
    } else if (now - *loaded_since >= timings.settled) {
      spdlog::info("[Updater] 主窗口已加载并运行 {}s，报告本次启动正常",
                   std::chrono::duration_cast<std::chrono::seconds>(timings.settled).count());
      report_healthy_start();
      co_return;
    }
    co_await clock.sleep_for(timings.poll);
  }
}

}  // namespace norvel::updater
