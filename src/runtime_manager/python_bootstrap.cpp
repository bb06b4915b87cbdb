/*
 * Gets a usable Python by trying one already there, then the bundled package, then `uv python
 * install` from one source after another until one works. bootstrap_python() builds one
 * AttemptContext and awaits run_attempt() for the sources in turn. Within an attempt, a reader
 * task parses uv's stderr for progress while the attempt waits for the process to end or the time
 * limit to pass. Probing, unpacking and waiting for a process run on the blocking pool.
 * emit_install_progress() is the receiving side, which turns percentages into page events.
 */
#include "runtime_manager/python_bootstrap.hpp"

#include "common/debug_notation.hpp"
#include "runtime/task.hpp"
#include "runtime_manager/detail/os.hpp"
#include "runtime_manager/detector.hpp"
#include "runtime_manager/layout.hpp"
#include "runtime_manager/preset_package.hpp"
#include "runtime_manager/progress.hpp"
#include "runtime_manager/python_probe.hpp"
#include "runtime_manager/settings.hpp"
#include "runtime_manager/source_cache.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace norvel::runtimes {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t stderr_tail = 500;
constexpr uint32_t started_percent = 5;

std::string label_of(std::string const& source) {
  return source == official_python_source ? std::string("<官方默认>") : source;
}

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

// What the attempts share. The clock and the runtime are borrowed and must outlive the attempts;
// the progress has shared ownership because the reader task holds it as well.
struct AttemptContext {
  fs::path uv;
  fs::path python_dir;
  std::shared_ptr<BootstrapProgress> progress;
  Timing timing;
  runtime::Clock* clock;
  runtime::Runtime* rt;
};

// A reader that failed gives an empty text, so the exit code is still reported, just without uv's
// words.
boost::asio::awaitable<std::string> reader_text(runtime::TaskHandle<std::string> reader) {
  auto joined = co_await reader.join();
  if (!joined) co_return std::string();
  co_return std::move(*joined);
}

// One `uv python install 3.11` with one source: success, or the attempt's error text.
boost::asio::awaitable<Result<void>> run_attempt(AttemptContext const& ctx, std::string const& source) {
  detail::SpawnRequest request;
  request.program = ctx.uv.string();
  request.args = {"python", "install", "3.11"};
  request.extra_env.emplace_back("UV_PYTHON_INSTALL_DIR", ctx.python_dir.string());
  // Without the variable uv uses its own default source, which is what the official entry stands
  // for.
  if (source != official_python_source) request.extra_env.emplace_back("UV_PYTHON_INSTALL_MIRROR", source);
  // uv's own read limit, whole seconds, at least one: a mirror that sends nothing is left as ours are.
  auto const idle_seconds = std::max<long long>(
      1, std::chrono::ceil<std::chrono::seconds>(ctx.timing.download_idle_limit).count());
  // Rounded up: a limit of 1500 ms gives 2, and 200 ms or 0 gives 1.
  request.extra_env.emplace_back("UV_HTTP_TIMEOUT", std::to_string(idle_seconds));
  // uv's standard output is not read, so it goes to the null device rather than a pipe that
  // could fill up and stall uv.
  request.pipe_stderr = true;
  auto spawned = detail::ChildProcess::spawn(request);
  if (!spawned) co_return fail("uv python install spawn failed: {}", spawned.error().message);
  std::unique_ptr<detail::ChildProcess> child = std::move(*spawned);
  int const stderr_fd = child->release_stderr();
  if (stderr_fd < 0) co_return fail("Failed to capture uv stderr");

  // The progress object outlives an attempt, so a later source sends 5 only if raise_to() accepts
  // it after what earlier ones reached.
  if (ctx.progress->raise_to(started_percent)) ctx.progress->sender.send(started_percent);
  // The stream owns the descriptor the child gave up. The reader drains it in its own task while
  // uv runs, because a full pipe would block uv before it could exit.
  boost::asio::posix::stream_descriptor stream(ctx.rt->context(), stderr_fd);
  auto reader = runtime::spawn(*ctx.rt, "uv-stderr-reader", parse_uv_progress(std::move(stream), ctx.progress));

  int const exit_fd = child->release_exit_descriptor();
  if (exit_fd < 0) co_return fail("uv python install wait failed: {}", "no process exit descriptor");
  boost::asio::posix::stream_descriptor exit_watch(ctx.rt->context(), exit_fd);
  auto ended = exit_watch.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                     boost::asio::as_tuple(boost::asio::use_awaitable));
  // The first to finish cancels the other: index 0 means the process ended or the wait failed,
  // index 1 that the time limit passed.
  auto outcome = co_await (std::move(ended) || ctx.clock->sleep_for(ctx.timing.uv_attempt_limit));

  if (outcome.index() == 1) {
    spdlog::warn("[PythonBootstrap] 单源安装超时 {}s，kill 子进程切下一个源", seconds_text(ctx.timing.uv_attempt_limit));
    (void)child->kill();
    auto* owned = child.get();
    // The killed process still has to be collected, or it would stay as a zombie. The job gets a
    // raw pointer because this frame keeps owning the child while it waits.
    auto reap = [owned] { (void)owned->wait(); };
    co_await ctx.rt->blocking().run(reap);
    // A process started by uv can keep the pipe open after uv is gone, so the reader gets a grace
    // period and is then aborted.
    auto grace = co_await (reader.join() || ctx.clock->sleep_for(ctx.timing.reader_grace));
    if (grace.index() == 1) reader.abort();
    co_return fail("单源超时 {}s", seconds_text(ctx.timing.uv_attempt_limit));
  }

  auto const [wait_ec] = std::get<0>(outcome);
  Result<std::optional<int>> status = wait_ec ? Result<std::optional<int>>(os_error(wait_ec)) : child->try_wait();
  if (status && !*status) {
    // The exit descriptor is readable only once the process has ended; collect it for certain.
    auto* owned = child.get();
    auto collect = [owned] { return owned->wait(); };
    auto waited = co_await ctx.rt->blocking().run(collect);
    status = waited ? Result<std::optional<int>>(std::optional<int>(*waited)) : Result<std::optional<int>>(waited.error());
  }
  if (!status) co_return fail("uv python install wait failed: {}", status.error().message);

  int const code = **status;
  // Waits for the reader to finish, so that both messages below can quote the end of uv's output.
  std::string const err = co_await reader_text(std::move(reader));
  if (code != 0) co_return fail("uv python install failed (exit {}): {}", code, tail_chars(err, stderr_tail));
  auto probe = [] { return probe_system_python(); };
  // Exit code 0 is not enough; the attempt counts only when the probe finds a usable Python.
  bool const usable = co_await ctx.rt->blocking().run(probe);
  if (usable) co_return ok();
  co_return fail("uv 报告成功但 python.exe 未找到. stderr: {}", tail_chars(err, stderr_tail));
}

}  // namespace

std::vector<std::string> python_mirrors() {
  SourceHosts const hosts = runtime_settings().hosts;
  std::vector<std::string> out;
  // Each proxy is put before the full release address: proxy "P/" and host "H" give
  // "P/H/astral-sh/python-build-standalone/releases/download". Without a release host only the
  // official source remains, so the list is never empty.
  if (!hosts.github_releases.empty()) {
    std::string base = hosts.github_releases;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string const release = base + "/astral-sh/python-build-standalone/releases/download";
    for (auto const* proxy : {&hosts.github_proxy_a, &hosts.github_proxy_b, &hosts.github_proxy_c}) {
      if (proxy->empty()) continue;
      std::string p = *proxy;
      while (!p.empty() && p.back() == '/') p.pop_back();
      out.push_back(p + "/" + release);
    }
  }
  out.emplace_back(official_python_source);
  return out;
}

boost::asio::awaitable<Result<void>> bootstrap_python(PercentSender sender, Timing timing, runtime::Clock& clock) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return fail("python bootstrap needs an asynchronous runtime");

  // Jobs are named locals: g++ 12 mishandles lambda temporaries inside co_await expressions.
  auto probe = [] { return probe_system_python(); };
  if (co_await rt->blocking().run(probe)) {
    spdlog::info("[PythonBootstrap] Python already installed, skip");
    co_return ok();
  }
  auto extract_preset = [] { return try_extract(); };
  Result<PresetOutcome> preset = co_await rt->blocking().run(extract_preset);
  // A package that fails to unpack is only logged, as uv may still succeed.
  if (!preset) {
    spdlog::warn("[PythonBootstrap] 预置包解压失败，fallback 到 uv 下载: {}", preset.error().message);
  } else if (*preset == PresetOutcome::ready) {
    spdlog::info("[PythonBootstrap] 预置 Python 包解压成功，跳过 uv 下载");
    sender.send(99);
    co_return ok();
  } else {
    spdlog::info("[PythonBootstrap] 无可用预置包，走 uv 下载");
  }

  AttemptContext ctx;
  ctx.progress = std::make_shared<BootstrapProgress>(std::move(sender));
  ctx.timing = timing;
  ctx.clock = &clock;
  ctx.rt = rt;
  auto uv = resolve_command_path("uv");
  if (!uv) co_return fail("uv not available for python bootstrap: {}", uv.error().message);
  ctx.uv = *uv;
  auto dir = uv_python_dir();
  if (!dir) co_return dir.error();
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) co_return fail("Failed to create uv-python dir: {}", os_error(ec).message);
  ctx.python_dir = *dir;

  // The "python" key must equal the one a successful attempt is saved under below, so that both
  // calls concern the same record.
  std::vector<std::string> const sources = prefer_cached_source("python", python_mirrors(), clock);
  spdlog::info("[PythonBootstrap] uv python install 3.11 -> {}, mirrors={}", dir->string(), common::debug_list(sources));
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    std::string const label = label_of(sources[i]);
    spdlog::info("[PythonBootstrap] 尝试镜像 {}/{}: {}", i + 1, sources.size(), label);
    Result<void> attempt = co_await run_attempt(ctx, sources[i]);
    if (attempt) {
      save_source_cache("python", sources[i], clock);
      // Looked up for the log alone; finding nothing does not undo the success.
      auto found = find_runtime_python();
      std::optional<std::string> shown;
      if (found) shown = found->string();
      spdlog::info("[PythonBootstrap] Python ready at {} (via {})", common::debug_value(shown), label);
      co_return ok();
    }
    spdlog::warn("[PythonBootstrap] 镜像失败 [{}]: {}", label, attempt.error().message);
    failures.push_back(fmt::format("[{}] {}", label, attempt.error().message));
  }
  std::string joined;
  // Puts a line break between entries and none at the front: two failures give "[A] ...", a break,
  // then "[B] ...".
  for (auto const& f : failures) joined += (joined.empty() ? "" : "\n") + f;
  co_return fail("所有 Python 下载源均失败 ({} 个尝试):\n{}", failures.size(), joined);
}

boost::asio::awaitable<void> emit_install_progress(PercentQueue::Receiver progress, std::shared_ptr<GateHost> host,
                                                   uint64_t current, uint64_t total) {
  // Ends when the queue yields no further value. The step numbers stay fixed, and the result of
  // emit is ignored, so a failed one does not stop later percentages.
  while (std::optional<uint32_t> percent = co_await progress.receive()) {
    RuntimeInstallProgress record{"python", "Python", "downloading", *percent, std::nullopt, current, total};
    (void)host->emit(install_progress_event, common::OrderedJson(record));
  }
}

}  // namespace norvel::runtimes
