/*
 * Decides whether a good enough Python is already on the machine, and gives the client's own
 * Python its pip commands. EarlyPythonProbe runs probe_system_python on a separate thread and
 * leaves a future in a process-wide slot; take_early_python_probe empties that slot and waits on
 * the future. The probe accepts an interpreter in the runtimes folder without running it, and
 * otherwise starts python3 with a short check script. ensure_pip_shims stands apart from the probe
 * and works on the runtimes folder's Python alone.
 */
#include "runtime_manager/python_probe.hpp"

#include "common/debug_notation.hpp"
#include "common/fs_utils.hpp"
#include "common/utf8.hpp"
#include "platform/thread_name.hpp"
#include "runtime_manager/detail/os.hpp"
#include "runtime_manager/detail/text.hpp"
#include "runtime_manager/layout.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <future>
#include <mutex>
#include <system_error>

namespace norvel::runtimes {

namespace fs = std::filesystem;

namespace {

// The slot where the constructor, the destructor and the taker meet. mu guards pending, which is
// empty when no probe was started, its answer was taken or its object is gone.
struct EarlyAnswer {
  std::mutex mu;
  std::optional<std::shared_future<bool>> pending;
};

EarlyAnswer& early_answer() {
  static EarlyAnswer answer;
  return answer;
}

}  // namespace

EarlyPythonProbe::EarlyPythonProbe(std::chrono::milliseconds limit) {
  std::promise<bool> promise;
  // Taken before the promise moves into the thread, because a moved-from promise can no longer
  // give a future.
  auto answer = promise.get_future().share();
  try {
    thread_ = std::thread([promise = std::move(promise), limit]() mutable {
      // Started before the runtime and its blocking pool exist, so it gets a thread of its own.
      platform::set_current_thread_name("norvel-pyprobe");
      try {
        promise.set_value(probe_system_python(limit));
      } catch (...) {
        // Carries the exception to whoever takes the answer; if it left the thread function, the
        // program would terminate.
        promise.set_exception(std::current_exception());
      }
    });
  } catch (std::system_error const& e) {
    // The gate then probes on its own thread, as without an early probe.
    spdlog::warn("[PythonBootstrap] early probe not started: {}", e.what());
    return;
  }
  std::lock_guard lock(early_answer().mu);
  early_answer().pending = std::move(answer);
}

EarlyPythonProbe::~EarlyPythonProbe() {
  {
    // The lock has a scope of its own so that it is released before the join, which can last as
    // long as the probe.
    std::lock_guard lock(early_answer().mu);
    early_answer().pending.reset();
  }
  if (thread_.joinable()) thread_.join();
}

std::optional<bool> take_early_python_probe() {
  std::optional<std::shared_future<bool>> answer;
  {
    std::lock_guard lock(early_answer().mu);
    // Reading and clearing under one lock keeps two callers from both getting the answer. The wait
    // in get() comes after the lock is released, so it does not hold up the destructor.
    answer = std::exchange(early_answer().pending, std::nullopt);
  }
  if (!answer) return std::nullopt;
  return answer->get();
}

std::string probe_script() {
  // The version is compared as a pair, so 3.9 fails against (3,10). A failed import or assert ends
  // python3 with a nonzero exit code, which the probe reads as unusable.
  return fmt::format(
      "import sys,venv,tkinter;assert sys.version_info[:2] >= ({},{}), sys.version;print(sys.executable)", 3, 10);
}

bool probe_system_python(std::chrono::milliseconds limit) {
  if (auto dir = find_runtime_python()) {
    std::error_code ec;
    // The folder alone is not enough: without the interpreter file in it, the probe goes on to the
    // Python on PATH.
    if (fs::exists(python_executable_in(*dir), ec)) return true;
  }
  auto const runtimes = runtimes_dir();
  std::string const script = probe_script();
  spdlog::info("[PythonBootstrap] 探活 system python 开始: exe={}, script={}", probe_program, script);
  auto run =
      detail::run_captured(detail::SpawnRequest{std::string(probe_program), {"-c", script}, {}, true, true}, limit);
  if (!run) {
    spdlog::info("[PythonBootstrap] 探活 spawn 失败（PATH 无 {}）: {}", probe_program, run.error().message);
    return false;
  }
  if (run->cancelled) return false;
  if (run->timed_out) {
    spdlog::info("[PythonBootstrap] 探活超时（{} ms 内无结果），系统 python 视为不可用", limit.count());
    return false;
  }
  std::string const out(common::trim_unicode(common::lossy_utf8(run->out)));
  std::string const err(common::trim_unicode(common::lossy_utf8(run->err)));
  spdlog::info("[PythonBootstrap] 探活返回: exit=Some({}), stdout={}, stderr_tail={}", run->exit_code,
               common::debug_text(out), common::debug_text(detail::last_chars(err, 200)));
  if (run->exit_code != 0) {
    spdlog::info("[PythonBootstrap] 系统 python 不可用（exit=Some({})），走 uv 兜底", run->exit_code);
    return false;
  }
  // The script prints sys.executable, so an output containing the runtimes folder means PATH led
  // back to the client's own copy. Both sides are lower-cased so that a difference in case does
  // not hide the match.
  if (runtimes && common::unicode_lower(out).find(common::unicode_lower(runtimes->string())) != std::string::npos) {
    spdlog::info("[PythonBootstrap] 系统 python 命中 bundled 路径 {}，不算系统 python", out);
    return false;
  }
  spdlog::info("[PythonBootstrap] 复用本机 Python: {}", out);
  return true;
}

void end_probes_for_exit() { detail::end_captured_runs(); }

std::string_view pip_shim_content() {
  // Runs the interpreter beside the shim, so the shim keeps working wherever the folder moves.
  return "#!/bin/sh\nexec \"$(dirname -- \"$0\")/python3\" -m pip \"$@\"\n";
}

void ensure_pip_shims() {
  auto python = find_runtime_python();
  if (!python) {
    spdlog::info("[PythonBootstrap] ensure_pip_shims: 无 bundled python，跳过（复用系统 python 场景）");
    return;
  }
  fs::path const scripts = python_scripts_dir(*python);
  std::error_code ec;
  fs::create_directories(scripts, ec);
  if (ec) {
    spdlog::warn("[PythonBootstrap] ensure_pip_shims: 创建 Scripts 目录失败: {}", os_error(ec).message);
    return;
  }
  if (fs::exists(scripts / "pip", ec)) {
    spdlog::info("[PythonBootstrap] ensure_pip_shims: 已存在 pip.exe，跳过 shim");
    return;
  }
  for (char const* name : {"pip", "pip3"}) {
    fs::path const file = scripts / name;
    // symlink_status does not follow links, so even a dangling link of this name counts as present
    // and is left alone.
    if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) continue;
    auto written = common::write_file_atomic(file, pip_shim_content());
    if (written) {
      fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add, ec);
      // A shim that could not be made executable is reported like a failed write, and the loop
      // goes on to the next name.
      if (ec) written = os_error(ec);
    }
    if (!written) {
      spdlog::warn("[PythonBootstrap] ensure_pip_shims: 写入 {} 失败: {}", file.string(), written.error().message);
      continue;
    }
    spdlog::info("[PythonBootstrap] ensure_pip_shims: 已生成 {}", file.string());
  }
}

}  // namespace norvel::runtimes
