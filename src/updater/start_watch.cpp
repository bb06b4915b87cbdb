#include "updater/start_watch.hpp"

#include "common/fs_utils.hpp"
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
  std::error_code ec;
  fs::remove(file, ec);
}

std::vector<std::string> command(fs::path const& exe, std::vector<std::string> const& args) {
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The previous folder back in place in one journaled swap, with the user's data.
Result<void> restore_previous(PendingUpdate const& pending) {
  auto const program = pending.program_dir.lexically_normal();
  if (auto recovered = recover_interrupted_update(program); !recovered) return recovered;
  return run_swap(rollback_swap(program, pending.carried, pending.shipped));
}

enum class Start { healthy, ended, silent, not_started };

Start await_health(PendingUpdate const& pending, std::vector<std::string> const& args, WatchTimings const& t) {
  auto const healthy = health_file(pending.program_dir);
  remove_file_quietly(healthy);
  platform::ProgramLaunch launch;
  launch.argv = command(pending.program_dir / pending.exe_name, args);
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
    auto ended = program.has_exited();
    if (ended && *ended) {
      // It may have reported just before it ended.
      return fs::exists(healthy, ec) ? Start::healthy : Start::ended;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)program.kill();
      return Start::silent;
    }
    std::this_thread::sleep_for(t.poll);
  }
}

}  // namespace

fs::path pending_update_file(fs::path const& program_dir) { return sibling_of(program_dir, ".update-pending.json"); }
fs::path health_file(fs::path const& program_dir) { return sibling_of(program_dir, ".update-healthy"); }

Result<void> save_pending_update(PendingUpdate const& pending) {
  nlohmann::ordered_json j;
  j["program_dir"] = pending.program_dir.string();
  j["exe_name"] = pending.exe_name;
  j["version"] = pending.version;
  j["previous_version"] = pending.previous_version;
  j["carried"] = pending.carried;
  j["shipped"] = pending.shipped;
  return common::write_file_atomic(pending_update_file(pending.program_dir), j.dump(2));
}

Result<PendingUpdate> load_pending_update(fs::path const& file) {
  auto text = common::read_file_bytes(file);
  if (!text) return fail("the update record {} cannot be read: {}", file.string(), text.error().message);
  auto j = nlohmann::json::parse(*text, nullptr, false);
  PendingUpdate pending;
  try {
    if (!j.is_object()) throw std::runtime_error("not an object");
    pending.program_dir = j.at("program_dir").get<std::string>();
    pending.exe_name = j.at("exe_name").get<std::string>();
    pending.version = j.at("version").get<std::string>();
    pending.previous_version = j.at("previous_version").get<std::string>();
    pending.carried = j.at("carried").get<std::vector<std::string>>();
    if (j.contains("shipped")) pending.shipped = j.at("shipped").get<std::vector<std::string>>();
  } catch (std::exception const& e) {
    return fail("the update record {} is not valid: {}", file.string(), e.what());
  }
  if (pending.program_dir.empty() || !pending.program_dir.is_absolute() || pending.exe_name.empty() ||
      pending.exe_name.find('/') != std::string::npos) {
    return fail("the update record {} names no program", file.string());
  }
  // The entries a rollback moves stay inside the two folders.
  for (auto const& list : {pending.carried, pending.shipped}) {
    for (auto const& entry : list) {
      fs::path const p(entry);
      bool plain = !entry.empty() && !p.is_absolute();
      for (auto const& part : p) plain = plain && part != "." && part != ".." && !part.empty();
      if (!plain) return fail("the update record {} names an entry outside the program folder: {}", file.string(), entry);
    }
  }
  return pending;
}

std::vector<std::string> restart_argv(fs::path const& executable, std::vector<std::string> const& args) {
  auto const program_dir = executable.parent_path();
  auto const record = pending_update_file(program_dir);
  auto const watcher = previous_dir_of(program_dir) / executable.filename();
  std::error_code ec;
  if (!fs::exists(record, ec) || !fs::is_regular_file(watcher, ec)) return command(executable, args);
  std::vector<std::string> argv{watcher.string(), std::string(update_watch_flag), record.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

int watch_update_start(fs::path const& record, std::vector<std::string> const& args, WatchTimings timings) {
  auto pending = load_pending_update(record);
  if (!pending) {
    spdlog::error("[Updater] {}", pending.error().message);
    return 2;
  }
  spdlog::info("[Updater] 启动新版本 {} 并等待其正常启动（{}s）", pending->version,
               std::chrono::duration_cast<std::chrono::seconds>(timings.healthy_within).count());
  auto const outcome = await_health(*pending, args, timings);
  remove_file_quietly(health_file(pending->program_dir));
  if (outcome == Start::healthy) {
    spdlog::info("[Updater] 新版本 {} 已正常启动", pending->version);
    remove_file_quietly(record);
    return 0;
  }
  spdlog::error("[Updater] 新版本 {} 未能正常启动（{}），恢复版本 {}", pending->version,
                outcome == Start::ended ? "启动即退出" : outcome == Start::silent ? "未按时报告" : "无法启动",
                pending->previous_version);
  if (auto restored = restore_previous(*pending); !restored) {
    spdlog::error("[Updater] 恢复失败: {}", restored.error().message);
    return 2;
  }
  remove_file_quietly(record);
  platform::ProgramLaunch old;
  old.argv = command(pending->program_dir / pending->exe_name, args);
  old.env_removals = {health_file_env};
  if (auto started = platform::launch_program(old); !started) {
    spdlog::error("[Updater] the previous version cannot be started: {}", started.error().message);
    return 2;
  }
  return 1;
}

bool start_is_watched() {
  char const* file = std::getenv(health_file_env);
  return file != nullptr && *file != '\0';
}

void report_healthy_start() {
  char const* file = std::getenv(health_file_env);
  if (file == nullptr || *file == '\0') return;
  std::string const path = file;
  // Children of this process are no watched start.
  ::unsetenv(health_file_env);
  if (auto written = common::write_file_atomic(path, "ok\n"); !written) {
    spdlog::warn("[Updater] the healthy start cannot be reported: {}", written.error().message);
  }
}

}  // namespace norvel::updater

namespace norvel::updater {

boost::asio::awaitable<void> report_healthy_when_settled(runtime::Clock& clock, std::function<bool()> main_loaded,
                                                         HealthTimings timings) {
  std::optional<runtime::Clock::SteadyTime> loaded_since;
  while (true) {
    auto const now = clock.steady_now();
    if (!main_loaded()) {
      loaded_since.reset();
    } else if (!loaded_since) {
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
